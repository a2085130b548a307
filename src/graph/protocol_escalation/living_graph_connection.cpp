/*
 * Builds the living graph's connection records and their keys, and clamps latencies worked out in
 * doubles to whole microseconds.
 */
#include "graph/protocol_escalation/living_graph_connection.hpp"

#include <limits>

namespace halvex::protocol_escalation {

ConnectionKey owned_string_pair(std::string_view from, std::string_view to) {
  return {std::string(from), std::string(to)};
}

std::uint64_t whole_microseconds(double value) {
  // Negated so that NaN, which compares false with everything, also gives 0.
  if (!(value > 0.0)) return 0;
  // 2^64: the first double past the largest unsigned 64-bit value.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // In range by now, so the cast is defined: 1234.9 gives 1234.
  return static_cast<std::uint64_t>(value);
}

LivingGraphConnection LivingGraphConnection::make(std::string_view from, std::string_view to) {
  LivingGraphConnection connection;
  connection.from = std::string(from);
  connection.to = std::string(to);
  connection.created_at = MonotonicClock::now();
  return connection;
}

}  // namespace halvex::protocol_escalation
