#pragma once

// What the translation loader reads of a neural graph: per node its id, capability categories,
// vantle selector, operation parameters, capability translations and parameter renames.

#include "graph/neural_graph/graph.hpp"
#include "routing/capability_translation/graph_translations.hpp"

namespace halvex::neural_graph {

capability_translation::DeclaringGraph declaring_graph(const Graph& graph);

}  // namespace halvex::neural_graph
