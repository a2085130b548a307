/*
 * Builds the composition report from one snapshot of the managed vantles. A single pass turns each
 * record into a row, files the row under active, degraded or dead by its state, and gathers
 * declared capabilities and dependency edges on the way. Counts and the health ratio are then
 * fixed from the full lists, before those lists are moved into the reply under one shared size
 * budget.
 */
#include "handlers/lifecycle/dashboard.hpp"

#include "base/json/list_budget.hpp"
#include "core/ipc/reply_bound.hpp"
#include "handlers/lifecycle/state_details.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace halvex::lifecycle_handlers {

namespace bj = boost::json;
using lifecycle_manager::LifecycleState;
using lifecycle_manager::ManagedVantle;

namespace {

// "requests_served" stays out: the composition view shows health, not load.
bj::object health_of(const ManagedVantle& vantle) {
  const auto& metrics = vantle.metrics;
  return {
      {"health_failures", metrics.health_failures},
      {"last_health_latency_ms", metrics.last_health_latency_ms},
      {"resurrection_count", metrics.resurrection_count},
      {"total_uptime_secs", metrics.total_uptime_secs},
  };
}

// Returns a reference, so callers copy nothing: it points into the vantle, which must outlive it,
// or to one static empty list when there is no deployment node. Both branches are const lvalues of
// the same type; a branch yielding a temporary would leave the reference dangling.
const std::vector<std::string>& capabilities_of(const ManagedVantle& vantle) {
  static const std::vector<std::string> kNone;
  return vantle.deployment_node ? vantle.deployment_node->capabilities : kNone;
}

}  // namespace

boost::asio::awaitable<base::Result<bj::value>> handle_lifecycle_composition(
    const LifecycleHandlers& handlers, bj::value /*params*/) {
  // One snapshot of whole records: state, grouping and the rest of a row come from one moment.
  const auto vantles = handlers.lifecycle.list_vantles();
  bj::array active;
  bj::array degraded;
  bj::array dead;
  std::vector<std::string> capabilities;
  bj::array edges;
  for (const auto& vantle : vantles) {
    const auto& declared = capabilities_of(vantle);
    capabilities.insert(capabilities.end(), declared.begin(), declared.end());
    for (const auto& dependency : vantle.depends_on) {
      // The edge runs from the dependency to its dependent: if "b" depends on "a", this adds
      // {"from": "a", "to": "b"}. Edges are not deduplicated, so a name listed twice gives two.
      edges.emplace_back(bj::object{{"from", dependency}, {"to", vantle.name}});
    }
    bj::object row;
    row["capabilities"] = bj::value_from(declared);
    row["depended_by"] = bj::value_from(vantle.depended_by);
    row["depends_on"] = bj::value_from(vantle.depends_on);
    row["health"] = health_of(vantle);
    row["name"] = vantle.name;
    row["state"] = vantle.state.json_name();
    row["state_details"] = lifecycle_state_details(vantle.state);

    // Degraded is the default group, so a state not named below, including one added later, lands
    // there and the three counts still add up to the total.
    bj::array* group = &degraded;
    if (vantle.state.is<LifecycleState::Active>()) {
      group = &active;
    } else if (vantle.state.is<LifecycleState::Apoptosis>() ||
               vantle.state.is<LifecycleState::Dead>()) {
      group = &dead;
    }
    group->emplace_back(std::move(row));
  }
  // std::unique drops only adjacent repeats, so the sort must come first: "x", "y", "x" becomes
  // "x", "x", "y" and then "x", "y".
  std::sort(capabilities.begin(), capabilities.end());
  capabilities.erase(std::unique(capabilities.begin(), capabilities.end()), capabilities.end());

  const std::size_t total = vantles.size();
  // The sizes are read here because the lists are moved and possibly cut further down.
  const std::size_t active_count = active.size();
  const std::size_t dead_count = dead.size();
  const std::size_t degraded_count = degraded.size();
  // The zero case avoids dividing by zero and makes an empty composition healthy. With 2 of 4
  // active the ratio is 0.5, which still passes the check below; 1 of 3 does not.
  const double health_ratio =
      total == 0 ? 1.0 : static_cast<double>(active_count) / static_cast<double>(total);
  // Members go in in ascending key order, the order clients see them in. The lists share the
  // reply's room in that order; the counts count every vantle.
  json::ListBudget budget(core::ipc::reply_list_room());
  bj::object result;
  json::put_cut_list(result, "active", std::move(active), budget);
  result["active_count"] = active_count;
  json::put_cut_list(result, "capabilities_live",
                     bj::array(capabilities.begin(), capabilities.end()), budget);
  result["composition_healthy"] = health_ratio >= 0.5;
  json::put_cut_list(result, "dead", std::move(dead), budget);
  result["dead_count"] = dead_count;
  json::put_cut_list(result, "degraded", std::move(degraded), budget);
  result["degraded_count"] = degraded_count;
  json::put_cut_list(result, "dependency_graph", std::move(edges), budget);
  result["health_ratio"] = health_ratio;
  result["total"] = total;
  co_return bj::value(std::move(result));
}

}  // namespace halvex::lifecycle_handlers
