#pragma once

// A deployment graph as the graph loader hands it out, with the orders its runners put the nodes
// in, and the evaluation of a node condition.

#include "graph/graph_documents/deployment_node.hpp"
#include "graph/graph_documents/graph_definition.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvex::graph_documents {

// The channel on which graph runs report their progress; its listeners subscribe to it.
class GraphEventBroadcaster;

struct PipelineRunner;

// The checked `graph` record of a document. The loader changes only `id` (a missing one taken
// from the file name); the record is the caller's.
struct DeploymentGraph : GraphDefinition {
  DeploymentGraph() = default;
  explicit DeploymentGraph(GraphDefinition definition) : GraphDefinition(std::move(definition)) {}

  // Every node after all the nodes it depends on (Kahn's method with a stack; a dependency listed
  // twice counts once). Nodes on a cycle,
  // behind one, or waiting for a dependency that names no node are left out without an error;
  // the loader lets no such graph through. The pointers are into `nodes`.
  std::vector<const DeploymentGraphNode*> topological_order() const;

  // The stages of a pipeline run: a chain from the single source node through the successor
  // that depends on it alone (the last such node in document order), or every node in document
  // order when there is no single source.
  PipelineRunner pipeline_order(std::shared_ptr<GraphEventBroadcaster> events) const;
};

// What a pipeline run starts from.
struct PipelineRunner {
  DeploymentGraph graph;
  std::vector<std::shared_ptr<const std::string>> order;
  std::shared_ptr<GraphEventBroadcaster> events;
  // Capacity of the channels between stages.
  std::size_t channel_capacity = 64;
};

struct NodeCondition {
  // "<left> == <right>" (split at the first "=="), else "<left> != <right>", else one value that
  // is false when empty, "0" or "false". Only the left side, or the single value, is resolved: a
  // whole "${NAME}" is looked up in `variables`, then in the environment, and is empty when
  // found in neither.
  static bool evaluate(std::string_view condition,
                       const std::unordered_map<std::string, std::string>& variables);
};

}  // namespace halvex::graph_documents
