/*
 * Serves the protocol methods by translating between JSON and the escalation engine. Handlers that
 * take params check them first, then call the engine or the living graph it holds, and copy the
 * outcome into a reply; a failed check returns before anything is changed. The engine and its
 * graph are the state the handlers share: the graph that the register and record methods write to
 * is the one the status and map methods read. Long lists are cut to the reply's room, while the
 * summaries count everything.
 */
#include "handlers/protocol/protocol_handlers.hpp"

#include "base/json/list_budget.hpp"
#include "base/json/number.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/ipc/reply_bound.hpp"
#include "types/registry_records.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::protocol_handlers {

namespace bj = boost::json;
using base::ErrorChain;
using protocol_escalation::mode_name;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kHandlersProtocol);
}

// A required text member. A missing member, one of another type and params that are not an
// object all get the member's own message.
base::Result<std::string> text_param(const bj::value& params, std::string_view name) {
  const auto* object = params.if_object();
  const bj::value* member = object ? object->if_contains(name) : nullptr;
  // Only the type is tested: an empty string passes as given.
  if (!member || !member->is_string()) {
    return ErrorChain::because(fmt::format("Missing '{}' parameter", name));
  }
  return std::string(member->get_string());
}

struct Pair {
  std::string from;
  std::string to;
};

// Reads the pair that names a connection. "from" is checked before "to", so with both missing the
// error names "from". Success proves that params is an object, and callers rely on that when they
// use as_object, which throws on any other type.
base::Result<Pair> from_to(const bj::value& params) {
  if (params.is_null()) return ErrorChain::because("Missing parameters");
  auto from = text_param(params, "from");
  if (!from) return std::move(from.error());
  auto to = text_param(params, "to");
  if (!to) return std::move(to.error());
  return Pair{std::move(*from), std::move(*to)};
}

}  // namespace

// params is taken by value so that the coroutine's frame owns it. handlers is only a reference and
// must outlive the coroutine, including its suspension in the engine.
HandlerResult handle_protocol_escalate(const ProtocolHandlers& handlers, bj::value params) {
  auto pair = from_to(params);
  if (!pair) co_return std::move(pair.error());
  logger()->info("🚀 protocol.escalate: {} → {}", pair->from, pair->to);
  // Kept as a local copy, so the call in progress does not depend on handlers.engine while it is
  // suspended.
  const auto engine = handlers.engine;
  auto outcome = co_await engine->escalate(pair->from, pair->to);
  // An engine error gets this fixed text. An outcome with success false is no error: it is
  // answered as a normal reply with status "failed", the modes and the message.
  if (!outcome) co_return ErrorChain::because("escalation failed");
  bj::object reply;
  reply["current_mode"] = mode_name(outcome->current_mode);
  reply["from"] = outcome->from;
  reply["message"] = outcome->message;
  reply["previous_mode"] = mode_name(outcome->previous_mode);
  reply["status"] = outcome->success ? "escalated" : "failed";
  // Written as null when there is no socket, so the member is always there.
  reply["tarpc_socket"] =
      outcome->tarpc_socket ? bj::value(*outcome->tarpc_socket) : bj::value(nullptr);
  reply["to"] = outcome->to;
  co_return bj::value(std::move(reply));
}

HandlerResult handle_protocol_fallback(const ProtocolHandlers& handlers, bj::value params) {
  auto pair = from_to(params);
  if (!pair) co_return std::move(pair.error());
  std::string reason = "manual";
  // as_object cannot throw here, as from_to has refused everything but an object. A reason of
  // another type is ignored and "manual" stays.
  if (const auto* given = params.as_object().if_contains("reason"); given && given->is_string()) {
    reason = std::string(given->get_string());
  }
  // Logged before the call, because reason is moved into it.
  logger()->warn("⚠️ protocol.fallback: {} → {} (reason: {})", pair->from, pair->to, reason);
  const auto engine = handlers.engine;
  auto outcome = co_await engine->fallback(pair->from, pair->to, std::move(reason));
  if (!outcome) co_return ErrorChain::because("fallback failed");
  bj::object reply;
  reply["current_mode"] = mode_name(outcome->current_mode);
  reply["from"] = outcome->from;
  reply["message"] = outcome->message;
  reply["previous_mode"] = mode_name(outcome->previous_mode);
  reply["status"] = "degraded";
  reply["to"] = outcome->to;
  co_return bj::value(std::move(reply));
}

HandlerResult handle_protocol_status(const ProtocolHandlers& handlers, bj::value) {
  logger()->debug("📊 protocol.status called");
  const auto& engine = *handlers.engine;
  const auto& graph = *engine.living_graph();
  const auto connections = graph.all_connections();
  // Counted from the same copy the rows are made of, so the counts always match the list.
  std::uint64_t json_rpc = 0, tarpc = 0, hybrid = 0, degraded = 0;
  for (const auto& connection : connections) {
    // There is no default branch: a new mode needs a case and a counter of its own, or its
    // connections would be missing from the summary and its total.
    switch (connection.mode) {
      case protocol_escalation::ProtocolMode::JsonRpc:
        ++json_rpc;
        break;
      case protocol_escalation::ProtocolMode::Tarpc:
        ++tarpc;
        break;
      case protocol_escalation::ProtocolMode::Hybrid:
        ++hybrid;
        break;
      case protocol_escalation::ProtocolMode::Degraded:
        ++degraded;
        break;
    }
  }
  bj::object summary;
  summary["degraded"] = degraded;
  summary["hybrid"] = hybrid;
  summary["json_rpc"] = json_rpc;
  summary["tarpc"] = tarpc;
  // Added up from the four counters: 3 json_rpc and 1 hybrid connections give a total of 4.
  summary["total"] = json_rpc + tarpc + hybrid + degraded;

  const auto& settings = engine.config();
  bj::object config;
  config["auto_escalate"] = settings.auto_escalate;
  config["check_interval_secs"] = settings.check_interval_secs;
  config["latency_threshold_us"] = settings.latency_threshold_us;
  config["min_requests"] = settings.min_requests;

  // The summary counts every connection; the rows past the reply's bound are left out and
  // counted.
  json::ListBudget budget(core::ipc::reply_list_room());
  bj::object reply;
  reply["config"] = std::move(config);
  json::put_cut_list(reply, "connections", protocol_status_rows(connections), budget);
  reply["summary"] = std::move(summary);
  co_return bj::value(std::move(reply));
}

HandlerResult handle_protocol_metrics(const ProtocolHandlers& handlers, bj::value params) {
  auto pair = from_to(params);
  if (!pair) co_return std::move(pair.error());
  logger()->debug("📈 protocol.metrics: {} → {}", pair->from, pair->to);
  auto report = handlers.engine->get_metrics(pair->from, pair->to);
  if (!report) {
    co_return ErrorChain::because(
        fmt::format("Connection not found: {} → {}", pair->from, pair->to));
  }
  co_return bj::value(std::move(*report));
}

// Registers in three stages: read the members, test their sizes, store the node. vantle_id and
// json_rpc_socket are required; tarpc_socket and capabilities are optional, and one of the wrong
// type is treated as absent.
HandlerResult handle_protocol_register_vantle(const ProtocolHandlers& handlers, bj::value params) {
  if (params.is_null()) co_return ErrorChain::because("Missing parameters");
  auto id = text_param(params, "vantle_id");
  if (!id) co_return std::move(id.error());
  auto socket = text_param(params, "json_rpc_socket");
  if (!socket) co_return std::move(socket.error());
  const auto& object = params.as_object();

  // A node is as large as a registry entry may be, so that the full graph stays within a known
  // size.
  std::vector<std::string> capabilities;
  std::optional<std::string> tarpc_socket;
  if (const auto* tarpc = object.if_contains("tarpc_socket"); tarpc && tarpc->is_string()) {
    tarpc_socket = std::string(tarpc->get_string());
  }
  if (const auto* listed = object.if_contains("capabilities"); listed && listed->is_array()) {
    for (const auto& capability : listed->get_array()) {
      // Entries that are not strings are skipped and not refused: ["a", 3, "b"] gives two
      // capabilities, and the length limit below sees 2.
      if (capability.is_string()) capabilities.emplace_back(capability.get_string());
    }
  }
  {
    const types::RegisteredText texts[] = {
        {"vantle_id", *id},
        {"json_rpc_socket", *socket, types::kMaxRegisteredEndpointBytes},
        {"tarpc_socket", tarpc_socket.value_or(""), types::kMaxRegisteredEndpointBytes}};
    // The first refusal wins: the named texts, then the number of capabilities, then the text of
    // each. This comes before the node is stored or the texts are logged, so a refused text
    // reaches neither.
    auto refused = types::oversized_text_refusal(texts);
    if (!refused) refused = types::overlong_list_refusal("capabilities", capabilities.size());
    if (!refused) refused = types::oversized_text_refusal("capability", capabilities);
    if (refused) co_return ErrorChain::because(std::move(*refused));
  }

  protocol_escalation::LivingGraphNode node;
  // Copied, as the log line and the reply still need the id when the node has its own; the
  // optional members are moved, since nothing reads them later.
  node.id = *id;
  // The socket is used as given: who may register is the method gate's to decide.
  node.json_rpc_socket = *socket;
  if (tarpc_socket) node.tarpc_socket = std::move(*tarpc_socket);
  node.capabilities = std::move(capabilities);
  logger()->info("📝 protocol.register_vantle: {} (socket: {})", *id, *socket);
  if (auto stored = handlers.engine->living_graph()->register_vantle(std::move(node)); !stored) {
    co_return std::move(stored.error());
  }
  bj::object reply;
  reply["status"] = "registered";
  reply["vantle_id"] = *id;
  co_return bj::value(std::move(reply));
}

HandlerResult handle_protocol_register_connection(const ProtocolHandlers& handlers,
                                                  bj::value params) {
  auto pair = from_to(params);
  if (!pair) co_return std::move(pair.error());
  {
    // The two names are held to the default text limit, as vantle_id is, before they go into the
    // graph.
    const types::RegisteredText texts[] = {{"from", pair->from}, {"to", pair->to}};
    if (auto refused = types::oversized_text_refusal(texts)) {
      co_return ErrorChain::because(std::move(*refused));
    }
  }
  logger()->info("🔗 protocol.register_connection: {} → {}", pair->from, pair->to);
  const auto& graph = handlers.engine->living_graph();
  if (auto stored = graph->register_connection(pair->from, pair->to); !stored) {
    co_return std::move(stored.error());
  }
  bj::object reply;
  reply["from"] = pair->from;
  reply["status"] = "registered";
  reply["to"] = pair->to;
  co_return bj::value(std::move(reply));
}

HandlerResult handle_protocol_record_request(const ProtocolHandlers& handlers, bj::value params) {
  auto pair = from_to(params);
  if (!pair) co_return std::move(pair.error());
  const auto& object = params.as_object();
  const auto latency = json::whole_count(object.if_contains("latency_us"));
  // The latency has no default: without a usable count the request is refused before the graph is
  // touched.
  if (!latency) co_return ErrorChain::because("Missing 'latency_us' parameter");
  // A request counts as successful unless the caller says false; a value that is not a boolean is
  // ignored, so the text "no" leaves it true.
  bool success = true;
  if (const auto* given = object.if_contains("success"); given && given->is_bool()) {
    success = given->get_bool();
  }
  handlers.engine->living_graph()->record_request(pair->from, pair->to, *latency, success);
  bj::object reply;
  reply["from"] = pair->from;
  reply["latency_us"] = *latency;
  reply["status"] = "recorded";
  reply["success"] = success;
  reply["to"] = pair->to;
  co_return bj::value(std::move(reply));
}

HandlerResult handle_protocol_start_monitoring(const ProtocolHandlers& handlers, bj::value) {
  logger()->info("🚀 Starting protocol escalation monitoring");
  // Monitoring gets the executor this coroutine runs on. start_monitoring is static and takes the
  // engine handle itself; it is not awaited, so the reply does not wait for monitoring to end.
  auto executor = co_await boost::asio::this_coro::executor;
  protocol_escalation::ProtocolEscalationEngine::start_monitoring(handlers.engine,
                                                                  std::move(executor));
  bj::object reply;
  reply["message"] = "Protocol escalation monitoring started";
  reply["status"] = "started";
  co_return bj::value(std::move(reply));
}

HandlerResult handle_protocol_stop_monitoring(const ProtocolHandlers& handlers, bj::value) {
  logger()->info("🛑 Stopping protocol escalation monitoring");
  handlers.engine->stop_monitoring();
  bj::object reply;
  reply["message"] = "Protocol escalation monitoring stopped";
  reply["status"] = "stopped";
  co_return bj::value(std::move(reply));
}

HandlerResult handle_graph_protocol_map(const ProtocolHandlers& handlers, bj::value) {
  logger()->debug("🗺️ graph.protocol_map called");
  const auto& graph = *handlers.engine->living_graph();
  const auto nodes = graph.all_nodes();
  const auto connections = graph.all_connections();
  bj::object summary;
  // Taken from the full copies, so the counts show how much was left out when a list has been cut.
  summary["connection_count"] = connections.size();
  summary["vantle_count"] = nodes.size();
  // The nodes, then the edges, take the reply's room; the summary counts them all.
  json::ListBudget budget(core::ipc::reply_list_room());
  bj::object reply;
  // Both calls must get the same budget object; one for each list would let the reply grow to
  // twice its room.
  json::put_cut_list(reply, "nodes", protocol_vantle_rows(nodes), budget);
  json::put_cut_list(reply, "edges", protocol_connection_rows(connections), budget);
  reply["family_id"] = graph.family_id();
  reply["summary"] = std::move(summary);
  co_return bj::value(std::move(reply));
}

}  // namespace halvex::protocol_handlers
