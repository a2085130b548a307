#pragma once

// What a process has cost the machine so far, as /proc shows it: the tests that hold a request's
// cost to its size compare the server's CPU for one call at two sizes, never a wall clock.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace halvex::test_support {

// The user and system time of every thread of `pid` so far, in clock ticks; none when /proc
// cannot tell.
std::optional<std::uint64_t> process_cpu_ticks(pid_t pid);

// The ticks `pid` spent while `work` ran, the least of `tries` runs of it: a background task of
// the process that happens to run during one try does not count.
std::uint64_t least_cpu_ticks_of(pid_t pid, const std::function<void()>& work, int tries = 3);

}  // namespace halvex::test_support
