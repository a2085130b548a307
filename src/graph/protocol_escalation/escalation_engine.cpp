/*
 * Moves a connection of the living graph from JSON-RPC to tarpc and back, telling the source node
 * of each change over JSON-RPC. `escalate` finds the target's tarpc endpoint, notifies the source,
 * records the new mode and then tries a health check; `fallback` notifies the source and records
 * the degraded mode. Both answer `ConnectionNotFound` for an unknown pair and otherwise an
 * `EscalationResult` whose message tells how far they got. The living graph is the shared state:
 * it supplies the nodes, sockets and request ids, and takes the mode changes.
 */
#include "graph/protocol_escalation/escalation_engine.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/ipc/redact.hpp"
#include "graph/protocol_escalation/escalation_rpc.hpp"
#include "host/env_settings.hpp"
#include "vantle_sdk/tarpc_client.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace halvex::protocol_escalation {

namespace bj = boost::json;

namespace {

std::shared_ptr<spdlog::logger> escalation_engine_logger() {
  return base::module_logger(base::log_targets::kProtocolEscalation);
}

// The binary RPC client's own limit for the one health check of a verification, its connect
// included; HALVEX_TARPC_CALL_LIMIT_MS may set less, as for every binary-RPC call.
constexpr std::chrono::seconds kVerifyHealthDeadline{5};

// Handing this back as a value, not an error, sends `escalate` to its `available` check instead of
// its query-failure branch.
types::TarpcEndpoint unavailable_endpoint() { return {}; }

}  // namespace

// These names also appear in the connection report's `protocol` member, so changing one changes
// that JSON.
std::string_view mode_name(ProtocolMode mode) {
  switch (mode) {
    case ProtocolMode::JsonRpc:
      return "JsonRpc";
    case ProtocolMode::Tarpc:
      return "Tarpc";
    case ProtocolMode::Hybrid:
      return "Hybrid";
    case ProtocolMode::Degraded:
      return "Degraded";
  }
  // Reached only by a value outside the enumerators. With no `default` label, the compiler can
  // warn when a new mode lacks a case.
  return "JsonRpc";
}

std::string_view health_name(NodeHealth health) {
  switch (health) {
    case NodeHealth::Unknown:
      return "Unknown";
    case NodeHealth::Healthy:
      return "Healthy";
    case NodeHealth::Degraded:
      return "Degraded";
    case NodeHealth::Unhealthy:
      return "Unhealthy";
  }
  return "Unknown";
}

std::string ConnectionNotFound::message() const {
  return fmt::format("connection not found: {} → {}", from, to);
}

// `config` is copied, so the parameter is still whole when `max_cooldowns` is read to bound the
// cooldown map.
ProtocolEscalationEngine::ProtocolEscalationEngine(std::shared_ptr<LivingGraph> living_graph,
                                                   EscalationConfig config)
    : living_graph_(std::move(living_graph)),
      config_(config),
      escalation_cooldowns_(
          base::LruMap<std::string, std::chrono::steady_clock::time_point>(config.max_cooldowns)) {}

ProtocolEscalationEngine::~ProtocolEscalationEngine() = default;

// The names are taken by value because the coroutine frame must keep them across every suspension;
// the helpers below borrow them by reference.
boost::asio::awaitable<EscalationOutcome> ProtocolEscalationEngine::escalate(std::string from,
                                                                             std::string to) const {
  escalation_engine_logger()->info("🚀 Attempting protocol escalation: {} → {} (JSON-RPC → tarpc)",
                                   from, to);
  const auto connection = living_graph_->get_connection(from, to);
  if (!connection) co_return ConnectionNotFound{from, to};

  EscalationResult result;
  result.from = from;
  result.to = to;
  result.previous_mode = connection->mode;
  // Starts equal to the previous mode, so each early return below reports the connection as
  // unchanged.
  result.current_mode = connection->mode;

  auto endpoint = co_await query_tarpc_endpoint(to);
  if (!endpoint) {
    result.message = fmt::format("Failed to query tarpc endpoint: {}", endpoint.error().message());
    co_return result;
  }
  if (!endpoint->available) {
    result.message = "Target vantle does not support tarpc";
    co_return result;
  }
  // Stored before the notice goes out, so a result that fails at the notice still names the socket
  // found.
  result.tarpc_socket = endpoint->socket;

  // The source is told before the graph changes: if it can't be reached or refuses, the recorded
  // mode stays as it was.
  auto notified = co_await notify_escalation(from, to, *endpoint);
  if (!notified) {
    result.message = fmt::format("Failed to notify source vantle: {}", notified.error().message());
    co_return result;
  }

  // The mode is recorded before verification, and a failed check does not undo it: the outcome is
  // still a success in Tarpc mode, with only a warning logged.
  living_graph_->set_connection_mode(from, to, ProtocolMode::Tarpc);
  auto verified = co_await verify_tarpc_connection(from, to);
  if (!verified) {
    escalation_engine_logger()->warn(
        "⚠️ tarpc verification failed (will fall back on first real failure): {}",
        verified.error().message());
  }
  escalation_engine_logger()->info("✅ Escalation complete: {} ═tarpc═► {}", from, to);
  result.success = true;
  result.current_mode = ProtocolMode::Tarpc;
  result.message = fmt::format("Successfully escalated {} → {} to tarpc", from, to);
  co_return result;
}

// An error result means an unknown node or a malformed reply. A failed call or a JSON-RPC error
// counts as a target without tarpc and gives the unavailable endpoint. `to` is held by reference
// across the call, so the caller must await this while its string lives.
boost::asio::awaitable<base::Result<types::TarpcEndpoint>>
ProtocolEscalationEngine::query_tarpc_endpoint(const std::string& to) const {
  const auto node = living_graph_->get_node(to);
  if (!node) co_return base::ErrorChain::because(fmt::format("Vantle not found: {}", to));
  if (node->tarpc_socket) {
    // The node says where it serves the binary RPC: nothing to ask.
    types::TarpcEndpoint endpoint;
    endpoint.available = true;
    endpoint.services = node->capabilities;
    endpoint.socket = node->tarpc_socket->string();
    co_return endpoint;
  }
  auto query = tarpc_endpoint_query(living_graph_->next_request_id());
  auto reply = co_await escalation_rpc_call(node->json_rpc_socket.string(), std::move(query));
  if (!reply) {
    escalation_engine_logger()->debug("Failed to query {} for tarpc endpoint: {}", to,
                                      reply.error().message());
    co_return unavailable_endpoint();
  }
  const auto* object = reply->if_object();
  if (object) {
    // `result` is looked at first, so a reply carrying both members is read as a success and its
    // `error` is ignored.
    if (const auto* result = object->if_contains("result")) {
      auto endpoint = types::read_tarpc_endpoint(*result);
      if (!endpoint) co_return base::ErrorChain::because("Invalid tarpc endpoint response");
      co_return std::move(*endpoint);
    }
    if (const auto* error = object->if_contains("error")) {
      // The error comes from the peer, so it passes through `redact_secrets` before it reaches the
      // log.
      escalation_engine_logger()->debug("Vantle {} doesn't support tarpc: {}", to,
                                        bj::serialize(core::ipc::redact_secrets(*error)));
      co_return unavailable_endpoint();
    }
  }
  co_return base::ErrorChain::because("Invalid JSON-RPC response");
}

boost::asio::awaitable<base::Result<void>> ProtocolEscalationEngine::notify_escalation(
    const std::string& from, const std::string& to, const types::TarpcEndpoint& endpoint) const {
  const auto node = living_graph_->get_node(from);
  if (!node) co_return base::ErrorChain::because(fmt::format("Source vantle not found: {}", from));
  auto notice =
      escalate_to_notice(to, endpoint.socket, endpoint.services, living_graph_->next_request_id());
  auto reply = co_await escalation_rpc_call(node->json_rpc_socket.string(), std::move(notice));
  if (!reply) co_return std::move(reply.error());
  // A reply that arrives can still be a refusal. `escalate` adds its own prefix, giving "Failed to
  // notify source vantle: Escalation notification failed: …".
  if (auto refused = notice_error(*reply)) {
    co_return base::ErrorChain::because(
        fmt::format("Escalation notification failed: {}", *refused));
  }
  co_return base::Result<void>{};
}

// Success means the target answered a health check on its registered socket. A target known only
// through its query reply therefore ends at the missing-socket error, which `escalate` logs as a
// warning.
boost::asio::awaitable<base::Result<void>> ProtocolEscalationEngine::verify_tarpc_connection(
    const std::string& from, const std::string& to) const {
  const auto node = living_graph_->get_node(to);
  if (!node) co_return base::ErrorChain::because(fmt::format("Vantle not found: {}", to));
  // Only a socket the graph registered is vouched for; one the target merely named in its reply
  // is its own word, and verifying against it would check the claim with itself.
  if (!node->tarpc_socket) {
    co_return base::ErrorChain::because(fmt::format("No tarpc socket for {}", to));
  }
  const std::string path = node->tarpc_socket->string();
  // Only whether something is there: a file of the wrong kind fails at the connect below.
  std::error_code ec;
  // The `error_code` overload reports a failed lookup without throwing, and such a failure is
  // answered in the same words as a missing file.
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    co_return base::ErrorChain::because(fmt::format("tarpc socket does not exist: {}", path));
  }
  // The check's one deadline counts from before the connect: a listener whose backlog stays full
  // holds it no longer than one that never answers.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::min<std::chrono::steady_clock::duration>(
                            kVerifyHealthDeadline, host::peer_wait_limits_from_env().tarpc_call);
  // Connect and health check share one deadline: with the full 5 seconds, a connect taking 2
  // leaves 3 for the reply. A configured limit of 1500 ms would leave 1.5 seconds for both.
  auto client = co_await vantle_sdk::connect_health_client(path, deadline);
  if (!client) co_return std::move(client.error()).context("tarpc connect failed");
  auto health = co_await client->health_check(deadline);
  // Whatever the reply says of the target's health, it answered on the binary RPC.
  if (!health) co_return std::move(health.error()).context("tarpc health_check failed");
  escalation_engine_logger()->debug("tarpc verification passed: {} → {}", from, to);
  co_return base::Result<void>{};
}

// Once the connection is found this always reports success, since a failed notice does not stop
// the change of mode.
boost::asio::awaitable<EscalationOutcome> ProtocolEscalationEngine::fallback(
    std::string from, std::string to, std::string reason) const {
  escalation_engine_logger()->warn("⚠️ Falling back to JSON-RPC: {} → {} (reason: {})", from,
                                   to, reason);
  const auto connection = living_graph_->get_connection(from, to);
  if (!connection) co_return ConnectionNotFound{from, to};

  // Gathers whichever failure occurs (no source node, failed call or refusal) so that one warning
  // below covers all three.
  std::optional<std::string> notice_failure;
  if (const auto node = living_graph_->get_node(from); !node) {
    notice_failure = fmt::format("Source vantle not found: {}", from);
  } else {
    auto notice = fallback_notice(to, reason, living_graph_->next_request_id());
    auto reply = co_await escalation_rpc_call(node->json_rpc_socket.string(), std::move(notice));
    if (!reply) {
      notice_failure = reply.error().message();
    } else if (auto refused = notice_error(*reply)) {
      notice_failure = fmt::format("Fallback notification failed: {}", *refused);
    }
  }
  if (notice_failure) {
    escalation_engine_logger()->warn("Failed to notify source vantle of fallback: {}",
                                     *notice_failure);
  }

  // Must come before `from` and `to` are moved into the result, which would leave the graph lookup
  // with emptied names.
  living_graph_->set_connection_mode(from, to, ProtocolMode::Degraded);
  EscalationResult result;
  result.from = std::move(from);
  result.to = std::move(to);
  result.success = true;
  result.previous_mode = connection->mode;
  result.current_mode = ProtocolMode::Degraded;
  result.message = fmt::format("Fell back to JSON-RPC: {}", reason);
  co_return result;
}

}  // namespace halvex::protocol_escalation
