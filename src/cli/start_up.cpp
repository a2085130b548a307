/*
 * Settles two start-up matters and logs how each turned out. plan_fd_limit works out the new
 * descriptor limits from the current ones without touching the process, and raise_fd_limit reads,
 * plans and applies them. resolve_bind_mode returns the first usable choice among the command
 * line, the environment and the default.
 */
#include "cli/start_up.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>

#include <algorithm>

namespace halvex::cli {
namespace {

std::shared_ptr<spdlog::logger> start_up_logger() {
  return base::module_logger(base::log_targets::kRoot);
}

}  // namespace

std::optional<FdLimitChange> plan_fd_limit(const rlimit& current) {
  FdLimitChange change;
  change.counted_soft = current.rlim_cur == RLIM_INFINITY ? kUnlimitedSoftCount : current.rlim_cur;
  change.counted_hard = current.rlim_max == RLIM_INFINITY ? kFdSoftCeiling : current.rlim_max;
  if (change.counted_soft >= kFdSoftCeiling) return std::nullopt;
  // The hard limit bounds the target: soft 1024 with hard 4096 gives 4096, and with hard 1048576
  // gives 65536.
  change.target = std::min(change.counted_hard, kFdSoftCeiling);
  change.wanted.rlim_cur = change.target;
  // The hard limit goes back as read, since an unprivileged process that lowers it cannot raise it
  // again.
  change.wanted.rlim_max = current.rlim_max;
  return change;
}

void raise_fd_limit() {
  rlimit current{};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) {
    // Linux does not fail here; should it, the limits are left as they are.
    return;
  }
  const auto change = plan_fd_limit(current);
  if (!change) {
    start_up_logger()->debug("FD soft limit already adequate: {}", current.rlim_cur);
    return;
  }
  if (::setrlimit(RLIMIT_NOFILE, &change->wanted) == 0) {
    start_up_logger()->info("Raised FD soft limit: {} → {} (hard={})", change->counted_soft,
                            change->target, change->counted_hard);
  } else {
    // Saved at once, because the logging calls may overwrite errno.
    const int error = errno;
    start_up_logger()->warn("Failed to raise FD limit from {} to {}: {} (os error {})",
                            change->counted_soft, change->target, std::strerror(error), error);
  }
}

host::BindMode resolve_bind_mode(std::optional<std::string_view> bind_mode, bool tcp_only) {
  if (bind_mode) {
    if (const auto mode = host::parse_bind_mode(*bind_mode)) {
      if (*mode == host::BindMode::TcpOnly) {
        start_up_logger()->warn(
            "DEPRECATED: --bind-mode tcp_only is a legacy pattern. Use --bind-mode dual — "
            "transport strategy is resolved by the gate's atomic composition profile.");
      }
      return *mode;
    }
    // Does not return: an unknown text falls through, so tcp_only and then VANTLE_BIND_MODE still
    // count.
    start_up_logger()->warn("Unknown --bind-mode '{}', falling back to env/default", *bind_mode);
  }
  if (tcp_only) {
    start_up_logger()->warn(
        "DEPRECATED: --tcp-only is a legacy flag. Use --bind-mode dual — transport strategy is "
        "resolved by the gate's atomic composition profile.");
    return host::BindMode::TcpOnly;
  }
  if (const auto text = host::env_text("VANTLE_BIND_MODE")) {
    // An unrecognised value here gives no warning and ends in the UdsOnly default.
    if (const auto mode = host::parse_bind_mode(*text)) return *mode;
  }
  return host::BindMode::UdsOnly;
}

}  // namespace halvex::cli
