#pragma once

// The routing agent's state is read and written by the same word rules as the graph
// enumerations, so the graph model offers it under its own name. It lives with the shared
// records, which hold it in the agent record and must not depend on the graph model.

#include "types/agent_state.hpp"

namespace halvex::neural_graph {

using types::agent_state_from_str;
using types::AgentState;
using types::as_str;
using types::json_put_agent_state;
using types::read_agent_state;

}  // namespace halvex::neural_graph
