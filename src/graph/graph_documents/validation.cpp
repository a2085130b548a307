#include "graph/graph_documents/validation.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace halvex::graph_documents {

std::optional<GraphError> check_duplicate_node_ids(std::span<const DeploymentGraphNode> nodes) {
  std::unordered_set<std::string_view> seen;
  for (const auto& node : nodes) {
    if (!seen.insert(node.id).second) {
      return GraphError::validation(fmt::format("Duplicate node ID: {}", node.id));
    }
  }
  return std::nullopt;
}

std::optional<GraphError> check_missing_dependencies(std::span<const DeploymentGraphNode> nodes) {
  // Every id is known before the first dependency is looked at: a node may depend on one written
  // after it.
  std::unordered_set<std::string_view> ids;
  for (const auto& node : nodes) ids.insert(node.id);
  for (const auto& node : nodes) {
    for (const auto& dependency : node.depends_on) {
      if (!ids.contains(dependency)) {
        return GraphError::validation(
            fmt::format("Node '{}' depends on non-existent node '{}'", node.id, dependency));
      }
    }
  }
  return std::nullopt;
}

std::optional<GraphError> detect_dependency_cycles(std::span<const DeploymentGraphNode> nodes) {
  // A later node of a repeated id replaces the earlier one's dependencies.
  std::unordered_map<std::string_view, const std::vector<std::string>*> dependencies;
  for (const auto& node : nodes) dependencies[node.id] = &node.depends_on;

  std::unordered_set<std::string_view> visited;
  std::unordered_set<std::string_view> on_path;

  // A depth-first search kept on the heap: a chain of dependencies is as deep as the graph is
  // large, and a graph of a hundred thousand nodes must not run the thread's stack out. Each
  // frame is one node on the current path and the next of its dependencies to follow, so the
  // nodes are entered, and the cycle is named, exactly as a recursive search would.
  struct Frame {
    std::string_view id;
    // Null for a dependency that names no node: entered and left with nothing to follow.
    const std::vector<std::string>* depends_on;
    std::size_t next;
  };
  std::vector<Frame> path;
  const auto enter = [&](std::string_view id) {
    visited.insert(id);
    on_path.insert(id);
    const auto found = dependencies.find(id);
    path.push_back({id, found == dependencies.end() ? nullptr : found->second, 0});
  };

  for (const auto& start : nodes) {
    if (visited.contains(start.id)) continue;
    enter(start.id);
    while (!path.empty()) {
      Frame& frame = path.back();
      if (frame.depends_on == nullptr || frame.next == frame.depends_on->size()) {
        on_path.erase(frame.id);
        path.pop_back();
        continue;
      }
      const std::string_view dependency = (*frame.depends_on)[frame.next++];
      if (!visited.contains(dependency)) {
        enter(dependency);  // invalidates `frame`
      } else if (on_path.contains(dependency)) {
        // The node reached a second time, not the one whose entry closed the cycle.
        return GraphError::cyclic_dependency(
            fmt::format("Dependency cycle detected involving node '{}'", dependency));
      }
    }
  }
  return std::nullopt;
}

std::optional<GraphError> warn_unknown_capability_namespaces(
    const std::set<std::string, std::less<>>& known, std::span<const DeploymentGraphNode> nodes) {
  const auto log = base::module_logger(base::log_targets::kGraphValidation);
  for (const auto& node : nodes) {
    if (!node.capability) continue;
    const std::string_view capability = *node.capability;
    const auto dot = capability.find('.');
    if (dot == std::string_view::npos) {
      return GraphError::validation(
          fmt::format("Capability '{}' in node '{}' should be namespace.operation format",
                      capability, node.id));
    }
    // An unknown namespace is only worth a warning: a graph may call capabilities beyond the
    // known set, and the warning points out a likely misspelling. It may be empty (".put").
    const std::string_view capability_namespace = capability.substr(0, dot);
    if (!known.contains(capability_namespace)) {
      log->warn("Unknown capability namespace in node namespace={} node_id={}",
                capability_namespace, node.id);
    }
  }
  return std::nullopt;
}

std::set<std::string, std::less<>> known_capability_namespaces() {
  return {"crypto", "genetic", "filesystem", "process", "network",
          "config", "halvex",  "http",       "pyrrhen"};
}

}  // namespace halvex::graph_documents
