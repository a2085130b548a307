#pragma once

// Readings of a graph document that several graph methods share: the document as a deployment
// graph whichever of its two forms it is written in, and the rule of the vellix boundary on the
// nodes of a neural graph.

#include "base/error_chain.hpp"
#include "graph/graph_documents/deployment_graph.hpp"
#include "graph/neural_graph/graph.hpp"

#include <span>
#include <string_view>

namespace halvex::graph_handlers {

// The document as a deployment graph: its "graph" table read as a graph definition when that
// reads, unchanged; otherwise the document read as a neural graph and converted. Fails with
// "Failed to parse graph '<name>' as either DeploymentGraph or neural Graph" (the neural
// reader's failure beneath) when neither reads. `name` only fills that message.
base::Result<graph_documents::DeploymentGraph> parse_deployment_graph(std::string_view text,
                                                                      std::string_view name);

// Every node that works in some capability domain must work in at least one domain allowed on
// the vellix boundary. A node's domains are its selector capability whole, then the part before
// the first "." of each capability it lists. Fails with "Vellix composition validation failed:"
// and one "\n  - node '<id>' has domains [...] — not permitted on vellix boundary" line per
// refused node.
base::Result<void> validate_vellix_composition(std::span<const neural_graph::GraphNode> nodes);

}  // namespace halvex::graph_handlers
