#pragma once

// The node that declares which capabilities a vantle started elsewhere provides. It talks to
// nobody: the declaration is logged and becomes the node's output, which is what a rollback of
// the run withdraws again.

#include "base/error_chain.hpp"
#include "graph/neural_executor/execution_context.hpp"
#include "graph/neural_graph/graph.hpp"

#include <boost/json/value.hpp>

namespace halvex::neural_executor {

// Outputs {"count": n, "registered": [the node's capabilities in order], "vantle": name}, the
// name being the node's text "vantle_name" (or "vantle") parameter, else "unknown". Logs
// "Registering {n} capabilities for '{name}'" and one "   {capability} -> {name}" per capability,
// or, with none listed, the warning "register_capabilities for '{name}': no capabilities listed".
// Never fails; the context is not used.
base::Result<boost::json::value> execute_registration_node(const neural_graph::GraphNode& node,
                                                           const ExecutionContext& context);

}  // namespace halvex::neural_executor
