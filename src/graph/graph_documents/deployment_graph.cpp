#include "graph/graph_documents/deployment_graph.hpp"

#include "base/unicode_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

namespace halvex::graph_documents {

std::vector<const DeploymentGraphNode*> DeploymentGraph::topological_order() const {
  // Keyed by id, a later node of a repeated id replacing the earlier one. The count is signed:
  // with repeated ids a node can be lowered more often than its own list is long.
  std::unordered_map<std::string_view, std::int64_t> in_degree;
  std::unordered_map<std::string_view, const DeploymentGraphNode*> node_of;
  // For each id, the nodes whose depends_on names it, in document order and each node once. A
  // node counts each distinct dependency once, so one that lists a dependency twice still comes
  // free when that dependency is done. Walking this list is the same as walking all nodes for
  // each finished one, without its cost on long graphs.
  std::unordered_map<std::string_view, std::vector<const DeploymentGraphNode*>> dependents;
  for (const auto& node : nodes) {
    std::unordered_set<std::string_view> distinct;
    for (const std::string& dependency : node.depends_on) {
      if (distinct.insert(dependency).second) dependents[dependency].push_back(&node);
    }
    in_degree[node.id] = static_cast<std::int64_t>(distinct.size());
    node_of[node.id] = &node;
  }

  std::vector<std::string_view> ready;
  for (const auto& node : nodes) {
    // Each id once, when its last node is reached.
    if (node_of[node.id] == &node && in_degree[node.id] == 0) ready.push_back(node.id);
  }

  // A stack: the nodes a finished node frees are pushed in document order and taken in reverse,
  // each with its own descendants before the next. The runners need only a dependency order, so
  // any of these is as good, but it stays the same from run to run.
  std::vector<const DeploymentGraphNode*> order;
  while (!ready.empty()) {
    const std::string_view id = ready.back();
    ready.pop_back();
    order.push_back(node_of[id]);
    const auto found = dependents.find(id);
    if (found == dependents.end()) continue;
    for (const DeploymentGraphNode* dependent : found->second) {
      if (--in_degree[dependent->id] == 0) ready.push_back(dependent->id);
    }
  }
  return order;
}

PipelineRunner DeploymentGraph::pipeline_order(
    std::shared_ptr<GraphEventBroadcaster> events) const {
  std::vector<const DeploymentGraphNode*> sources;
  for (const auto& node : nodes) {
    if (node.depends_on.empty()) sources.push_back(&node);
  }

  std::vector<std::shared_ptr<const std::string>> order;
  if (sources.size() == 1) {
    // A chain: each stage followed by the node that depends on it alone, the last such node
    // when several do. Nodes that wait for two stages are no stage of a chain.
    std::unordered_map<std::string_view, std::string_view> successor;
    for (const auto& node : nodes) {
      if (node.depends_on.size() == 1) successor[node.depends_on.front()] = node.id;
    }
    // Repeated ids can lead the chain back to a stage already in it; it ends there, as a stage
    // runs once.
    std::unordered_set<std::string_view> taken{sources.front()->id};
    order.push_back(std::make_shared<const std::string>(sources.front()->id));
    for (auto next = successor.find(sources.front()->id);
         next != successor.end() && taken.insert(next->second).second;
         next = successor.find(next->second)) {
      order.push_back(std::make_shared<const std::string>(next->second));
    }
  } else {
    for (const auto& node : nodes) order.push_back(std::make_shared<const std::string>(node.id));
  }
  return PipelineRunner{*this, std::move(order), std::move(events)};
}

namespace {

// A whole "${NAME}" is the caller's variable NAME, else the environment's, else empty; any other
// text stands for itself. A name is not trimmed, and "${A}${B}" names "A}${B".
std::string resolve_condition_value(std::string_view text,
                                    const std::unordered_map<std::string, std::string>& variables) {
  if (!text.starts_with("${") || !text.ends_with("}")) return std::string(text);
  const std::string name(text.substr(2, text.size() - 3));
  if (const auto found = variables.find(name); found != variables.end()) return found->second;
  // No environment variable has an empty name or one holding "=" or a NUL byte; getenv would
  // either miss or match a different variable for such a name.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
    return {};
  }
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return {};
  std::string resolved(value);
  // A value that is not text cannot equal anything a condition compares it with.
  if (!base::is_valid_utf8(resolved)) return {};
  return resolved;
}

}  // namespace

bool NodeCondition::evaluate(std::string_view condition,
                             const std::unordered_map<std::string, std::string>& variables) {
  // "==" is looked for first, so "a != b == a" compares "a != b" with "a".
  for (const std::string_view op : {std::string_view("=="), std::string_view("!=")}) {
    const auto at = condition.find(op);
    if (at == std::string_view::npos) continue;
    const std::string left =
        resolve_condition_value(base::trim_unicode_white_space(condition.substr(0, at)), variables);
    const std::string_view right = base::trim_unicode_white_space(condition.substr(at + 2));
    return (left == right) == (op == "==");
  }
  const std::string value =
      resolve_condition_value(base::trim_unicode_white_space(condition), variables);
  return !value.empty() && value != "0" && value != "false";
}

}  // namespace halvex::graph_documents
