#pragma once

// Whole milliseconds since a monotonic instant: how long a call, a run or a check took.

#include <chrono>
#include <cstdint>

namespace halvex::base {

// 0 when the clock reads earlier than `start`.
inline std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace halvex::base
