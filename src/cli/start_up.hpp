#pragma once

// Two start-up decisions of the executable: lifting the open-descriptor soft limit once, and
// turning the transport options of a server-starting subcommand into one bind mode. Both log
// under the executable's root target "halvex".

#include "host/env_settings.hpp"

#include <sys/resource.h>

#include <optional>
#include <string_view>

namespace halvex::cli {

// The soft limit is lifted to at most this many descriptors.
inline constexpr rlim_t kFdSoftCeiling = 65536;
// What an unlimited soft limit counts as.
inline constexpr rlim_t kUnlimitedSoftCount = 1024;

// What raising the limit does for the limits read from the process.
struct FdLimitChange {
  rlim_t counted_soft = 0;  // the soft limit, 1024 when unlimited
  rlim_t counted_hard = 0;  // the hard limit, 65536 when unlimited
  rlim_t target = 0;        // the new soft limit
  rlimit wanted{};          // the limits to set: the new soft limit, the hard limit as read
};

// None when the soft limit is already 65536 or more; otherwise the change to make (made even
// when the target equals the current soft limit).
std::optional<FdLimitChange> plan_fd_limit(const rlimit& current);

// Lifts the soft RLIMIT_NOFILE limit towards the hard one, at most to 65536. Never fails the
// start-up: the outcome is one log line (DEBUG when nothing was needed, INFO when raised, WARN
// when the system refused and the old limit stays).
void raise_fd_limit();

// The bind mode of a server from its --bind-mode text (as typed, none when not given), its
// --tcp-only switch and VANTLE_BIND_MODE, in that order, else UdsOnly. The deprecated ways of
// asking for TCP only on the command line, and an unrecognised --bind-mode, are warned about.
host::BindMode resolve_bind_mode(std::optional<std::string_view> bind_mode, bool tcp_only);

}  // namespace halvex::cli
