#include "graph/protocol_escalation/living_graph_connection.hpp"

namespace halvex::protocol_escalation {

ConnectionKey owned_string_pair(std::string_view from, std::string_view to) {
  return {std::string(from), std::string(to)};
}

LivingGraphConnection LivingGraphConnection::make(std::string_view from, std::string_view to) {
  LivingGraphConnection connection;
  connection.from = std::string(from);
  connection.to = std::string(to);
  connection.created_at = MonotonicClock::now();
  return connection;
}

}  // namespace halvex::protocol_escalation
