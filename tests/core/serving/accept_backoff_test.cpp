/*
 * Checks the delay sequence of one backoff object, whose state carries over between calls until it
 * is reset.
 */
#include "core/serving/accept_backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace halvex::core::serving {
namespace {

TEST(AcceptLoopBackoff, DoublesFromTenMillisecondsUpToOneSecondAndRestarts) {
  AcceptBackoff backoff;
  std::vector<long> delays;
  for (int i = 0; i < 9; ++i) delays.push_back(backoff.next().count());
  // Doubling 640 would give 1280, so the cap of 1000 takes over.
  EXPECT_EQ(delays, (std::vector<long>{10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  backoff.reset();
  EXPECT_EQ(backoff.next().count(), 10);
}

}  // namespace
}  // namespace halvex::core::serving
