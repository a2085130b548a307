// The kill sequence: a terminate signal, a grace of polls, then the kill signal. It runs without
// the map's lock: what it needs is copied out first, so registration, monitoring and the other
// lifecycle operations go on while a stubborn process takes its 5 s.

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/utc_time.hpp"
#include "graph/lifecycle_manager/lifecycle_manager.hpp"
#include "graph/lifecycle_manager/signal_authority.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace halvex::lifecycle_manager {

namespace {

constexpr int kGracePolls = 50;
constexpr std::chrono::milliseconds kGracePollInterval{100};

struct KillTarget {
  std::string name;
  std::uint32_t pid = 0;
  PidOrigin origin = PidOrigin::kReported;
  std::filesystem::path socket_path;
  std::uint64_t registration = 0;
};

// The kill sequence for every target at once, so that stopping many costs one grace period:
// for each, true when its process is gone or was sent the kill signal; false when there was
// nothing to signal, halvex may not signal it, or the terminate signal could not be sent.
boost::asio::awaitable<std::vector<bool>> kill_all(const std::vector<KillTarget>& targets) {
  const auto log = base::module_logger(base::log_targets::kLifecycleManagerResurrection);
  std::vector<bool> ended(targets.size(), false);
  // The targets sent the terminate signal, by index, while their process lasts.
  std::vector<std::size_t> waiting;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const KillTarget& target = targets[i];
    // 0 would signal our own process group, and a value past the signed range a group or every
    // process: only a single positive process id is ever signalled.
    if (target.pid == 0 ||
        target.pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
      continue;
    }
    const auto process = static_cast<pid_t>(target.pid);
    if (process_gone(process)) {
      ended[i] = true;
      continue;
    }
    if (process == ::getpid()) {
      log->warn("⚠️ Not signalling {} (PID: {}): that is this gate's own process", target.name,
                target.pid);
      continue;
    }
    if (!may_signal(process, target.origin, target.socket_path)) {
      log->warn(
          "⚠️ Not signalling {} (PID: {}): not started by halvex and not the listener on {}",
          target.name, target.pid, target.socket_path.string());
      continue;
    }
    if (::kill(process, SIGTERM) != 0) continue;
    // Said once the signal is out: a process that was gone, or that halvex may not signal, is
    // not being killed.
    log->info("🔪 Killing {} (PID: {})", target.name, target.pid);
    ended[i] = true;
    waiting.push_back(i);
  }

  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int poll = 0; poll < kGracePolls && !waiting.empty(); ++poll) {
    timer.expires_after(kGracePollInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    std::erase_if(waiting,
                  [&](std::size_t i) { return process_gone(static_cast<pid_t>(targets[i].pid)); });
  }
  for (const std::size_t i : waiting) {
    log->warn("⚠️ {} didn't terminate gracefully, sending SIGKILL", targets[i].name);
    ::kill(static_cast<pid_t>(targets[i].pid), SIGKILL);
  }
  co_return ended;
}

}  // namespace

boost::asio::awaitable<bool> LifecycleManager::kill_vantle(std::string name) const {
  const KillOutcome outcome = co_await kill_recorded_process(std::move(name));
  co_return outcome.ended;
}

boost::asio::awaitable<LifecycleManager::KillOutcome> LifecycleManager::kill_recorded_process(
    std::string name) const {
  auto target = vantles_->read([&](const VantleMap& vantles) -> std::optional<KillTarget> {
    const auto found = vantles.find(name);
    if (found == vantles.end() || !found->second.pid) return std::nullopt;
    return KillTarget{name, *found->second.pid, found->second.pid_origin, found->second.socket_path,
                      found->second.registration};
  });
  if (!target) co_return KillOutcome{};
  const std::uint32_t pid = target->pid;
  const std::vector<KillTarget> targets{std::move(*target)};
  const std::vector<bool> ended = co_await kill_all(targets);
  co_return KillOutcome{ended.front(), pid};
}

boost::asio::awaitable<void> LifecycleManager::stop_started_processes() const {
  // Raised inside the map's lock, so that a resurrection either records its process before the
  // targets are taken, or finds the manager stopping and ends what it started.
  const std::vector<KillTarget> targets = vantles_->write([&](const VantleMap& vantles) {
    stopping_->write([](bool& stop) { stop = true; });
    std::vector<KillTarget> held;
    for (const auto& [name, record] : vantles) {
      if (record.pid && record.pid_origin == PidOrigin::kStartedByHalvex) {
        held.push_back(KillTarget{name, *record.pid, record.pid_origin, record.socket_path,
                                  record.registration});
      }
    }
    return held;
  });
  if (targets.empty()) co_return;
  (void)co_await kill_all(targets);
  const std::string reason = ApoptosisReason::system_shutdown().text();
  vantles_->write([&](VantleMap& vantles) {
    for (const KillTarget& target : targets) {
      record_dead(vantles, target.name, target.registration, reason, target.pid);
    }
  });
}

}  // namespace halvex::lifecycle_manager
