#pragma once

// What `deploy` shows of a graph document before it asks the Neural API to run it: the graph's id,
// its nodes with one capability each, and a warning about capabilities the nodes consume but no
// node provides. Nothing here changes the graph or stops a deployment, except a document that
// cannot be loaded at all or a deployment graph whose structure its loader refuses.

#include "base/error_chain.hpp"
#include "graph/graph_documents/deployment_graph.hpp"
#include "graph/neural_graph/graph.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::cli::modes {

inline constexpr std::string_view kNoCapability = "(no capability)";

struct DeployNodeSummary {
  std::string id;
  std::string capability;  // the node's capability, or "(no capability)"
  bool operator==(const DeployNodeSummary&) const = default;
};

struct DeployGraphSummary {
  std::string graph_id;
  std::vector<DeployNodeSummary> nodes;
  std::vector<std::string> provided_capabilities;  // duplicates kept
  std::vector<std::string> consumed_capabilities;  // duplicates kept; none for a neural graph
  std::size_t node_count = 0;
};

// Loads the document at `path` and summarises it. A document whose nodes stand in a root
// [[nodes]] array is a neural graph and goes to the neural reader alone (the deployment graph
// loader would take it for a graph without nodes). Any other goes to the deployment graph loader
// first, with the content hash, signature and genetics tier checked unless
// `skip_signature_check`; a refusal of those checks ends the load with the loader's error, so a
// graph its tier refuses never passes as a neural one. So does, for a document whose nodes stand
// in [[graph.nodes]], a refusal of its structure: a cycle, a dependency on no node, a repeated
// node id, a capability not of the form namespace.operation, or a graph or node id against the id
// rules. Any other refusal (nodes the loader cannot read, such as an id without a name, or an
// unreadable file) is dropped and the neural reader tries; when it fails too the error is "Failed
// to load graph: {path}" caused by the neural reader's error.
base::Result<DeployGraphSummary> load_deploy_graph(const std::filesystem::path& path,
                                                   bool skip_signature_check);

// The summary of a deployment graph: nodes in dependency order, each with its capability; the
// capabilities the nodes name are provided, their operation dependencies consumed.
DeployGraphSummary summarize_deployment_graph(const graph_documents::DeploymentGraph& graph);

// The summary of a neural graph: nodes in document order, each with its first capability, every
// capability of every node provided, nothing consumed.
DeployGraphSummary summarize_neural_graph(const neural_graph::Graph& graph);

// Logs whether the consumed capabilities are all provided by the graph's own nodes: nothing when
// none is consumed, else one info or warn line.
void check_consumed_capabilities(const DeployGraphSummary& summary);

}  // namespace halvex::cli::modes
