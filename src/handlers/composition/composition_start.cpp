/*
 * Decides whether a composition may start and, on request, runs the graph that starts it. A fixed
 * table ties each composition to its graph and prerequisites; the judgement looks the name up
 * there, compares the prerequisites with the composition health and builds a reply, whose "ready"
 * and "graph" members the start method reads back before a run. The boot-order method consults
 * neither table nor health: it answers from a separate built-in list, and the manifest changes
 * only the reported source.
 */
#include "handlers/composition/composition_start.hpp"

#include "base/asio/blocking.hpp"
#include "base/toml_text.hpp"
#include "handlers/composition/composition_health.hpp"
#include "host/env_settings.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <optional>
#include <utility>

namespace halvex::composition_handlers {

namespace bj = boost::json;

namespace {

// The views refer to the string literals of the table below, so they stay valid for the whole run
// of the program.
struct Composition {
  std::string_view name;
  std::string_view graph;
  std::vector<std::string_view> prerequisites;  // in the order they are reported
};

// The table is built on the first call and never changes, so the pointers that find_composition
// returns into it do not dangle.
const std::array<Composition, 4>& compositions() {
  // Reported to callers in this order.
  static const std::array<Composition, 4> table = {{
      {"tower", "tower_atomic_bootstrap", {}},
      {"nest", "nest_deploy", {"tower"}},
      {"node", "node_atomic_compute", {"tower"}},
      {"nucleus", "nucleus_complete", {"tower", "nest", "node"}},
  }};
  return table;
}

const Composition* find_composition(std::string_view name) {
  for (const Composition& composition : compositions()) {
    if (composition.name == name) return &composition;
  }
  return nullptr;
}

// "composition" when it is text, else "name" when that is.
std::optional<std::string> composition_param(const bj::value& params) {
  const bj::object* object = params.if_object();
  if (object == nullptr) return std::nullopt;
  // A "composition" that is not text is passed over, not rejected: {"composition": 5, "name":
  // "nest"} yields "nest". An empty string is text and is returned as it is.
  for (const std::string_view key : {"composition", "name"}) {
    if (const bj::value* value = object->if_contains(key); value && value->is_string()) {
      return std::string(value->get_string());
    }
  }
  return std::nullopt;
}

bj::array string_array(const std::vector<std::string>& names) {
  bj::array array;
  for (const std::string& name : names) array.emplace_back(name);
  return array;
}

}  // namespace

std::vector<std::string> composition_boot_order(std::string_view composition) {
  std::vector<std::string> order = {"ferrox", "lyrion", "dravik"};
  if (composition == "tower") return order;
  const bool node = composition == "node" || composition == "nucleus";
  const bool nest = composition == "nest" || composition == "nucleus";
  // Without this exit an unknown name would be answered with the tower's three vantles.
  if (!node && !nest) return {};
  // For "nucleus" both inserts run, the node part first, and one more name follows: 3 + 3 + 5 + 1
  // = 12 entries. "node" alone gives 6 and "nest" alone gives 8.
  if (node) order.insert(order.end(), {"grubwick", "ombrel", "kestrum"});
  if (nest) order.insert(order.end(), {"corlath", "zelphin", "turvex", "quenmar", "vimble"});
  if (composition == "nucleus") order.emplace_back("wistrel");
  return order;
}

boost::asio::awaitable<base::Result<bj::value>> judge_composition_start(
    const CompositionHandlers& handlers, bj::value params) {
  if (params.is_null()) co_return base::ErrorChain::because("Missing parameters");
  const std::optional<std::string> name = composition_param(params);
  if (!name) {
    co_return base::ErrorChain::because(
        "Missing 'composition' parameter (tower|nest|node|nucleus)");
  }
  const Composition* composition = find_composition(*name);
  // An unknown name is a successful reply, not an error. It carries no "ready" member, which is
  // what makes handle_composition_start pass it on without running anything.
  if (composition == nullptr) {
    bj::array available;
    for (const Composition& known : compositions()) available.emplace_back(known.name);
    bj::object unknown;
    unknown["available"] = std::move(available);
    unknown["error"] = "Unknown composition: " + *name;
    co_return bj::value(std::move(unknown));
  }

  std::vector<std::string> blocked_by;
  if (!composition->prerequisites.empty()) {
    auto asked = handle_composition_health(handlers, nullptr);
    auto health = co_await std::move(asked);  // g++12 temps
    if (!health) co_return std::move(health).error();
    // Stands in when the health answer has no "subsystems" object: each prerequisite is then
    // reported as "unavailable" and the start is blocked, rather than failing the call.
    static const bj::object kNoSubsystems;
    const bj::object* subsystems = &kNoSubsystems;
    if (const bj::object* answer = health->if_object()) {
      if (const bj::value* parts = answer->if_contains("subsystems"); parts && parts->is_object()) {
        subsystems = &parts->get_object();
      }
    }
    // The loop does not stop at the first unmet prerequisite, so the caller sees them together.
    // For "nucleus" with tower "ok", nest "degraded" and node absent, blocked_by becomes
    // ["nest=degraded", "node=unavailable"].
    for (const std::string_view prerequisite : composition->prerequisites) {
      const bj::value* status = subsystems->if_contains(prerequisite);
      if (status != nullptr && status->is_string() && status->get_string() == "ok") continue;
      const std::string_view word = status != nullptr && status->is_string()
                                        ? std::string_view(status->get_string())
                                        : std::string_view("unavailable");
      blocked_by.push_back(fmt::format("{}={}", prerequisite, word));
    }
  }

  // Members in ascending key order, as every reply of these handlers writes them.
  bj::object result;
  if (blocked_by.empty()) {
    result["boot_order"] = string_array(composition_boot_order(composition->name));
    result["composition"] = *name;
    result["graph"] = composition->graph;
    result["message"] =
        fmt::format("Composition {} ready — deploy graph '{}'", *name, composition->graph);
    result["ready"] = true;
  } else {
    result["blocked_by"] = string_array(blocked_by);
    result["composition"] = *name;
    result["graph"] = composition->graph;
    result["message"] = fmt::format("Cannot start {}: prerequisites not met ({})", *name,
                                    fmt::join(blocked_by, ", "));
    result["ready"] = false;
  }
  co_return bj::value(std::move(result));
}

boost::asio::awaitable<base::Result<bj::value>> handle_composition_start(
    const CompositionHandlers& handlers, bj::value params) {
  // Decided before the judgement sees the params: only the boolean true runs the graph.
  const bj::object* request = params.if_object();
  const bj::value* execute = request ? request->if_contains("execute") : nullptr;
  // A string "true" or the number 1 leaves this false, and the caller gets the judgement alone.
  const bool run_graph = execute != nullptr && execute->is_bool() && execute->get_bool();
  // The flag and the graph's params are copied out here because `request` points into `params`,
  // which is moved into the judgement below. A request without "params" gives the graph an empty
  // object; an explicit null is passed on as null.
  bj::value graph_params = bj::object();
  if (const bj::value* given = request ? request->if_contains("params") : nullptr) {
    graph_params = *given;
  }

  auto judged = judge_composition_start(handlers, std::move(params));
  auto start = co_await std::move(judged);  // g++12 temps
  // An error of the judgement takes this exit too, so `start` holds a value from here on.
  if (!start || !run_graph) co_return start;
  const bj::object* answer = start->if_object();
  const bj::value* ready = answer ? answer->if_contains("ready") : nullptr;
  if (ready == nullptr || !ready->is_bool() || !ready->get_bool()) co_return start;

  const bj::value* graph = answer->if_contains("graph");
  bj::object execution;
  execution["graph_id"] =
      graph != nullptr && graph->is_string() ? graph->get_string() : bj::string();
  execution["params"] = std::move(graph_params);
  // Tested only after readiness, so a blocked or unknown composition still gets its normal reply
  // when no graph runner is set.
  if (!handlers.execute_graph) {
    co_return base::ErrorChain::because("Graph execution is not available");
  }
  co_return co_await handlers.execute_graph(bj::value(std::move(execution)));
}

bool manifest_declares_boot_order() {
  const std::optional<std::string> path = host::env_text("HALVEX_ECOSYSTEM_MANIFEST_PATH");
  // An unset variable and an unreadable file both end in false, so the caller cannot tell them
  // apart.
  if (!path) return false;
  const auto text = base::read_utf8_file(*path);
  return text && text->find("[boot_order]") != std::string::npos;
}

boost::asio::awaitable<base::Result<bj::value>> handle_composition_boot_order(
    const CompositionHandlers& /*handlers*/, bj::value params) {
  // Only a missing name falls back to "nucleus". A name that is given but unknown is kept and
  // answered with an empty "boot_order".
  const std::string composition = composition_param(params).value_or("nucleus");
  // A small file read, once per request; the event loop hands it to the blocking pool.
  const bool declared =
      co_await base::on_blocking_pool([] { return manifest_declares_boot_order(); });
  bj::object result;
  result["boot_order"] = string_array(composition_boot_order(composition));
  result["composition"] = composition;
  result["source"] = declared ? "drovane" : "static_bootstrap";
  result["strategy"] = "sequential";
  co_return bj::value(std::move(result));
}

}  // namespace halvex::composition_handlers
