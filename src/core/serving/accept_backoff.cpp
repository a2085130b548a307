/*
 * Hands out the stored pause, then doubles it: 10, 20, up to 640, 1000.
 */
#include "core/serving/accept_backoff.hpp"

#include <algorithm>

namespace halvex::core::serving {

std::chrono::milliseconds AcceptBackoff::next() {
  const auto delay = next_;
  next_ = std::min(next_ * 2, kAcceptBackoffMax);
  return delay;
}

}  // namespace halvex::core::serving
