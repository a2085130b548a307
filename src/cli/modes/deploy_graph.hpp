#pragma once

// What `deploy` shows of a graph document before it asks the Neural API to run it: the graph's id,
// its nodes with one capability each, and a warning about capabilities the nodes consume but no
// node provides. Nothing here changes the graph or stops a deployment, except a document that
// cannot be loaded at all.

#include "base/error_chain.hpp"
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

// Loads the document at `path` and summarises it. Only the neural graph shape has a reader in
// this build, so every document is read as one; `skip_signature_check` belongs to the deployment
// graph loader's integrity checks and has nothing to skip until that loader exists. A document
// that does not load is "Failed to load graph: {path}" caused by the reader's error.
base::Result<DeployGraphSummary> load_deploy_graph(const std::filesystem::path& path,
                                                   bool skip_signature_check);

// The summary of a neural graph: nodes in document order, each with its first capability, every
// capability of every node provided, nothing consumed.
DeployGraphSummary summarize_neural_graph(const neural_graph::Graph& graph);

// Logs whether the consumed capabilities are all provided by the graph's own nodes: nothing when
// none is consumed, else one info or warn line.
void check_consumed_capabilities(const DeployGraphSummary& summary);

}  // namespace halvex::cli::modes
