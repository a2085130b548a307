#pragma once

// The pauses of an accept loop after consecutive failed accepts, so that a loop whose accepts
// keep failing (out of descriptors, say) backs off instead of spinning.

#include <chrono>

namespace halvex::core::serving {

// The pause after a failed accept: the first, and the longest it grows to by doubling.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{10};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

// The pauses after consecutive failed accepts: kAcceptBackoffFirst, doubling, at most
// kAcceptBackoffMax. A successful accept starts the sequence again.
class AcceptBackoff {
 public:
  std::chrono::milliseconds next();
  void reset() { next_ = kAcceptBackoffFirst; }

 private:
  std::chrono::milliseconds next_ = kAcceptBackoffFirst;
};

}  // namespace halvex::core::serving
