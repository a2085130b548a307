// The kill sequence: a terminate signal, a grace of polls, then the kill signal. It runs without
// the map's lock: what it needs is copied out first, so registration, monitoring and the other
// lifecycle operations go on while a stubborn process takes its 5 s.

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/lifecycle_manager/lifecycle_manager.hpp"
#include "graph/lifecycle_manager/signal_authority.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>

#include <cstdint>
#include <limits>

namespace halvex::lifecycle_manager {

namespace {

constexpr int kGracePolls = 50;
constexpr std::chrono::milliseconds kGracePollInterval{100};

struct KillTarget {
  std::uint32_t pid = 0;
  PidOrigin origin = PidOrigin::kReported;
  std::filesystem::path socket_path;
};

}  // namespace

boost::asio::awaitable<bool> LifecycleManager::kill_vantle(std::string name) const {
  const auto target = vantles_->read([&](const VantleMap& vantles) -> std::optional<KillTarget> {
    const auto found = vantles.find(name);
    if (found == vantles.end() || !found->second.pid) return std::nullopt;
    return KillTarget{*found->second.pid, found->second.pid_origin, found->second.socket_path};
  });
  if (!target) co_return false;

  const auto log = base::module_logger(base::log_targets::kLifecycleManagerResurrection);
  log->info("🔪 Killing {} (PID: {})", name, target->pid);
  // 0 would signal our own process group, and a value past the signed range a group or every
  // process: only a single positive process id is ever signalled.
  if (target->pid == 0 ||
      target->pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    co_return false;
  }
  const auto process = static_cast<pid_t>(target->pid);
  if (process_gone(process)) co_return true;
  if (!may_signal(process, target->origin, target->socket_path)) {
    log->warn(
        "⚠️ Not signalling {} (PID: {}): not started by halvex and not the listener on {}",
        name, target->pid, target->socket_path.string());
    co_return false;
  }
  if (::kill(process, SIGTERM) != 0) co_return false;

  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int poll = 0; poll < kGracePolls; ++poll) {
    timer.expires_after(kGracePollInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (process_gone(process)) co_return true;
  }
  log->warn("⚠️ {} didn't terminate gracefully, sending SIGKILL", name);
  ::kill(process, SIGKILL);
  co_return true;
}

}  // namespace halvex::lifecycle_manager
