#include "cli/modes/nucleus/stop.hpp"

#include "base/asio/blocking.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "cli/modes/nucleus/procs.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <system_error>
#include <utility>

namespace halvex::cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kExitPoll{20};

std::shared_ptr<spdlog::logger> stop_logger() {
  return base::module_logger(base::log_targets::kModesNucleusStop);
}

// True once the child has been reaped, or when reaping it failed (nothing more to wait for);
// false when `limit` passed with the child still running.
asio::awaitable<bool> reaped_within(host::ChildProcess& child, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto reaped = child.try_reap();
    if (!reaped || *reaped) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(kExitPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Removes the vantle's socket (a socket only: no link is followed, nothing else is taken for
// one) and its pid file; true when the socket was removed.
bool remove_vantle_files(const fs::path& socket_path, const fs::path& pid_path) {
  std::error_code ec;
  bool removed = false;
  if (fs::is_socket(fs::symlink_status(socket_path, ec))) removed = fs::remove(socket_path, ec);
  std::error_code ignored;
  fs::remove(pid_path, ignored);
  return removed;
}

}  // namespace

asio::awaitable<void> stop_started_vantles(std::vector<NucleusChild> started, fs::path socket_dir,
                                           std::string family_id) {
  const auto log = stop_logger();
  for (NucleusChild& child : started) {
    const bool exited = co_await reaped_within(child.process, kStartedVantleExitWait);
    if (exited) {
      log->info("  {} exited", child.name);
      continue;
    }
    // Reaped on the blocking pool: a killed process ends at once, but nothing bounds how long
    // the kernel takes to tear it down.
    if (child.process.send_signal(SIGKILL)) {
      host::ChildProcess& process = child.process;
      auto reap = [&process] { (void)process.wait(); };
      co_await base::on_blocking_pool(std::move(reap));
    }
    log->info("  {} force-killed", child.name);
  }

  for (const NucleusChild& child : started) {
    const fs::path socket_path = socket_dir / fmt::format("{}-{}.sock", child.name, family_id);
    const fs::path pid_path = nucleus_pid_file(socket_dir, child.name, family_id);
    auto remove = [&socket_path, &pid_path] { return remove_vantle_files(socket_path, pid_path); };
    const bool removed = co_await base::on_blocking_pool(std::move(remove));
    if (removed) log->info("  Cleaned up socket: {}", socket_path.string());
  }
}

}  // namespace halvex::cli
