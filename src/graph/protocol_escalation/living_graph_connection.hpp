#pragma once

// The living graph's record of one directed connection between two vantles, with its metrics,
// and the key under which the graph keeps it.

#include "graph/protocol_escalation/protocol_mode.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvex::protocol_escalation {

using MonotonicClock = std::chrono::steady_clock;

// (from, to): the calling vantle's name, then the called vantle's. Directed: (a, b) and (b, a)
// are different connections.
using ConnectionKey = std::pair<std::string, std::string>;

ConnectionKey owned_string_pair(std::string_view from, std::string_view to);

// A latency worked out in doubles as whole microseconds: truncated toward zero, NaN and anything
// below zero as 0, anything past the 64-bit range as its largest value.
std::uint64_t whole_microseconds(double value);

// Latencies are in microseconds.
struct LivingGraphConnection {
  std::string from;
  std::string to;
  MonotonicClock::time_point created_at;
  // When the connection last moved to the binary RPC.
  std::optional<MonotonicClock::time_point> escalated_at;
  std::uint64_t request_count = 0;
  std::uint64_t error_count = 0;
  std::uint64_t total_latency_us = 0;
  double avg_latency_us = 0.0;
  // Exponentially smoothed: a tenth of each new latency, nine tenths of the previous value.
  std::uint64_t p50_latency_us = 0;
  // Nearest-rank percentiles over the connection's most recent latencies (the living graph keeps
  // a window of them and fills these two in on every read).
  std::uint64_t p95_latency_us = 0;
  std::uint64_t p99_latency_us = 0;
  std::uint64_t max_latency_us = 0;
  std::uint32_t escalation_attempts = 0;
  std::uint32_t fallback_count = 0;
  protocol_escalation::ProtocolMode mode = protocol_escalation::ProtocolMode::JsonRpc;

  // A connection created now, speaking JSON-RPC, with every counter and latency at zero.
  static LivingGraphConnection make(std::string_view from, std::string_view to);
};

}  // namespace halvex::protocol_escalation
