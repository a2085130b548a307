#pragma once

// The structural checks of a deployment graph's node list: every node id once, every dependency
// a node of the graph, no dependency cycle, every capability namespace.operation. The loader runs
// them in that order and stops at the first failure; the structural validation handler runs each
// on its own. They read the nodes only and change nothing.

#include "graph/graph_documents/deployment_node.hpp"
#include "graph/graph_documents/errors.hpp"

#include <optional>
#include <set>
#include <span>
#include <string>

namespace halvex::graph_documents {

// "Duplicate node ID: <id>" (Validation) for the first id seen twice, in document order.
std::optional<GraphError> check_duplicate_node_ids(std::span<const DeploymentGraphNode> nodes);

// "Node '<node>' depends on non-existent node '<dependency>'" (Validation) for the first
// dependency, in document order, that names no node of the list.
std::optional<GraphError> check_missing_dependencies(std::span<const DeploymentGraphNode> nodes);

// "Dependency cycle detected involving node '<id>'" (CyclicDependency), naming the node the
// depth-first search reached a second time on its current path.
std::optional<GraphError> detect_dependency_cycles(std::span<const DeploymentGraphNode> nodes);

// Fails with "Capability '<capability>' in node '<id>' should be namespace.operation format"
// (Validation) for a capability without "."; logs a warning for a namespace not in `known` and
// goes on.
std::optional<GraphError> warn_unknown_capability_namespaces(
    const std::set<std::string, std::less<>>& known, std::span<const DeploymentGraphNode> nodes);

// The namespaces the loader knows: crypto, genetic, filesystem, process, network, config,
// halvex, http, pyrrhen.
std::set<std::string, std::less<>> known_capability_namespaces();

}  // namespace halvex::graph_documents
