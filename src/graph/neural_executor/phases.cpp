#include "graph/neural_executor/phases.hpp"

#include <cstddef>
#include <deque>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "base/log_targets.hpp"
#include "base/logging.hpp"

namespace halvex::neural_executor {

namespace {

std::shared_ptr<spdlog::logger> phases_logger() {
  return base::module_logger(base::log_targets::kNeuralExecutor);
}

}  // namespace

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

base::Result<ExecutionPhases> compute_execution_phases(const neural_graph::Graph& graph) {
  const auto log = phases_logger();
  log->info("🔍 Building dependency graph for {} nodes...", graph.nodes.size());

  // Ids in first-seen order beside the in-degree lookup, so that the log and the first phase
  // follow the node list rather than a hash order that would change from run to run.
  std::vector<std::string_view> ids;
  std::unordered_map<std::string_view, std::size_t> in_degree;
  // Dependency name as written -> the nodes naming it, one entry per mention, node-list order.
  std::unordered_map<std::string_view, std::vector<std::string_view>> dependents;

  for (const auto& node : graph.nodes) {
    log->info("   Node '{}' depends_on: {}", node.id, quoted_list(node.depends_on));
    auto [slot, inserted] = in_degree.try_emplace(node.id, 0);
    if (inserted) ids.push_back(node.id);
    for (const auto& dependency : node.depends_on) {
      dependents[dependency].push_back(node.id);
      ++slot->second;
    }
  }

  log->info("🔍 In-degree calculation:");
  std::deque<std::string_view> released;
  for (const auto id : ids) {
    const auto degree = in_degree.at(id);
    log->info("   {} → in_degree={}", id, degree);
    if (degree == 0) released.push_back(id);
  }

  ExecutionPhases phases;
  std::size_t placed = 0;
  while (!released.empty()) {
    std::vector<std::string> phase;
    for (auto n = released.size(); n > 0; --n) {
      const auto id = released.front();
      released.pop_front();
      if (const auto waiting = dependents.find(id); waiting != dependents.end()) {
        for (const auto dependent : waiting->second) {
          auto degree = in_degree.find(dependent);
          if (degree != in_degree.end() && --degree->second == 0) released.push_back(dependent);
        }
      }
      phase.emplace_back(id);
    }
    placed += phase.size();
    phases.push_back(std::move(phase));
  }

  // Nodes in a cycle or waiting for a missing name never reach zero; duplicated ids share one
  // entry. Either way fewer ids are placed than the graph has nodes.
  if (placed != graph.nodes.size()) {
    return base::ErrorChain::because("Graph contains cycles or unreachable nodes");
  }
  return phases;
}

}  // namespace halvex::neural_executor
