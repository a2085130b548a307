#include "graph/agent_state.hpp"
