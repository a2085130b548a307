/*
 * Checks the value types beneath the living graph: what a newly made connection holds, how a
 * latency in doubles becomes whole microseconds, and that a connection's key is directed.
 */
#include "graph/protocol_escalation/living_graph_connection.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace halvex::protocol_escalation {
namespace {

using protocol_escalation::ProtocolMode;

TEST(LivingGraphConnection, StartsSpeakingJsonRpcWithNothingRecorded) {
  // The clock is read on both sides of make(), so created_at can be bounded without knowing its
  // exact value.
  const auto before = MonotonicClock::now();
  const auto connection = LivingGraphConnection::make("a", "b");
  const auto after = MonotonicClock::now();

  EXPECT_EQ(connection.from, "a");
  EXPECT_EQ(connection.to, "b");
  EXPECT_GE(connection.created_at, before);
  EXPECT_LE(connection.created_at, after);
  EXPECT_FALSE(connection.escalated_at.has_value());
  EXPECT_EQ(connection.mode, ProtocolMode::JsonRpc);
  for (const auto counter :
       {connection.request_count, connection.error_count, connection.total_latency_us,
        connection.p50_latency_us, connection.p95_latency_us, connection.p99_latency_us,
        connection.max_latency_us}) {
    EXPECT_EQ(counter, 0u);
  }
  EXPECT_EQ(connection.avg_latency_us, 0.0);
  EXPECT_EQ(connection.escalation_attempts, 0u);
  EXPECT_EQ(connection.fallback_count, 0u);
}

// Fractions are cut off, negative values and NaN give 0, and anything from 2^64 up gives the
// largest integer. The limits are needed because converting a double outside the target's range is
// undefined behaviour in C++. Doubles just below 2^64 are 2048 apart, so the last one that
// converts exactly is 2^64 − 2048.
TEST(WholeMicroseconds, StaysInsideTheRangeForEveryDouble) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::uint64_t> cases[] = {
      {0.0, 0},
      {0.9, 0},
      {12.99, 12},
      {-0.0, 0},
      {-5.5, 0},
      {-kInf, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {18446744073709549568.0, 18446744073709549568u},  // the largest double below 2^64
      {18446744073709551616.0, kMax},                   // 2^64
      {1e300, kMax},
      {kInf, kMax},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(whole_microseconds(value), expected) << value;
  }
}

// Calls from a to b and from b to a are counted apart, so swapping the ends must give a different
// key.
TEST(ConnectionKey, KeepsTheDirectionOfTheCall) {
  EXPECT_EQ(owned_string_pair("a", "b"), ConnectionKey("a", "b"));
  EXPECT_NE(owned_string_pair("a", "b"), owned_string_pair("b", "a"));
}

}  // namespace
}  // namespace halvex::protocol_escalation
