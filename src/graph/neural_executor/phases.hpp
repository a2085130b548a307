#pragma once

// The plan of a graph run: the nodes split into phases by their dependencies. The run executes
// the phases in order and the nodes of one phase side by side; the rollback walks the same
// phases backwards, and graph validation computes them to check dependencies without running.

#include <string>
#include <vector>

#include "base/error_chain.hpp"
#include "graph/neural_graph/graph.hpp"

namespace halvex::neural_executor {

// Node ids, each listed once, phase by phase.
using ExecutionPhases = std::vector<std::vector<std::string>>;

// A node's phase is one more than the latest phase of its dependencies; nodes without any are in
// the first phase, in the order of the node list. Each later phase lists its nodes in the order
// they were released: by the position of the releasing dependency in the previous phase, then
// by node-list order. A cycle, a dependency on a name that no node bears, or two nodes with one
// id fail with "Graph contains cycles or unreachable nodes"; no partial plan is returned.
// Logs the dependency lists and in-degrees at info level; changes nothing.
base::Result<ExecutionPhases> compute_execution_phases(const neural_graph::Graph& graph);

// `["a", "b"]`: names in list notation, each in double quotes as written (no escaping), as the
// dependency log lines and the unregistered-gate message show them; "[]" for none.
std::string quoted_list(const std::vector<std::string>& names);

}  // namespace halvex::neural_executor
