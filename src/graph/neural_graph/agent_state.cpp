#include "graph/neural_graph/agent_state.hpp"
