/*
 * Builds a reduced copy of a graph in one pass: each node yields one declaring node, in the same
 * order, with nothing checked and no failure to report.
 */
#include "graph/neural_graph/declarations.hpp"

namespace halvex::neural_graph {

capability_translation::DeclaringGraph declaring_graph(const Graph& graph) {
  capability_translation::DeclaringGraph declared;
  declared.id = graph.id;
  declared.nodes.reserve(graph.nodes.size());
  for (const GraphNode& node : graph.nodes) {
    capability_translation::DeclaringNode& out = declared.nodes.emplace_back();
    out.id = node.id;
    out.capabilities = node.capabilities;
    if (node.vantle) {
      out.vantle =
          capability_translation::VantleSelector{node.vantle->by_capability, node.vantle->by_name};
    }
    // A node without an operation leaves operation_params at its default; node.params is not
    // consulted.
    if (node.operation) out.operation_params = node.operation->params;
    out.capabilities_provided = node.capabilities_provided;
    out.parameter_mappings = node.parameter_mappings;
  }
  return declared;
}

}  // namespace halvex::neural_graph
