/*
 * Runs the attach command as one coroutine: it parses the cell graph, settles the family and
 * socket, probes health, then asks the running server to execute the graph by its id. Both remote
 * calls go through call_through_client, which picks the plain client or the secured exchange and
 * hands back a bare result either way. The steps run strictly in order and the first error ends
 * the command, so graph.execute is sent only after the health call has succeeded.
 */
#include "cli/modes/nucleus/attach.hpp"

#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "cli/modes/nucleus/cell_graph.hpp"
#include "cli/modes/nucleus/remote.hpp"
#include "core/ipc/redact.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "core/secure_channel/zrqn_config.hpp"
#include "host/family_id.hpp"
#include "host/neural_api_socket.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace halvex::cli {
namespace {

namespace asio = boost::asio;
using core::secure_channel::AtomicClient;

std::shared_ptr<spdlog::logger> attach_logger() {
  return base::module_logger(base::log_targets::kModesNucleusAttach);
}

// The VEZERAR's Neural API is called through the atomic client unless it enforces the secure
// channel: then it takes only connections that open with the connection signal and the zrqn
// handshake, which the client commands' exchange speaks. The result, or the call's error.
asio::awaitable<base::Result<boost::json::value>> call_through_client(const AtomicClient& client,
                                                                      std::string method,
                                                                      boost::json::value params) {
  if (core::secure_channel::zrqn_enforced()) {
    // The cast cuts off any fraction of a second: a timeout of 2500 ms would become a limit of 2
    // s.
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(client.timeout);
    // g++12 temps
    auto secured = nucleus_remote_exchange(client.socket_path, std::move(method), std::move(params),
                                           limit, client.endpoint.named_by_user);
    auto reply = co_await std::move(secured);
    if (!reply) co_return std::move(reply.error());
    // The secured exchange yields a whole reply object, so its result is unwrapped here to match
    // what the plain client returns. A reply that is no object or lacks the member becomes an
    // error, while a result that is present but null passes through.
    const auto* object = reply->if_object();
    const auto* result = object ? object->if_contains("result") : nullptr;
    if (result == nullptr) {
      co_return base::ErrorChain::because(
          fmt::format("missing result in response from {}", base::utf8_lossy(client.socket_path)));
    }
    // The pointer leads into the reply held by this coroutine, so the value is copied out before
    // the frame goes away.
    co_return *result;
  }
  // g++12 temps
  auto plain = client.call(std::move(method), std::move(params));
  auto outcome = co_await std::move(plain);
  if (!outcome) co_return base::ErrorChain::because(outcome.error().message());
  co_return std::move(*outcome);
}

// The health a reply reports, as a status text. halvex's own VEZERAR answers composition.health
// with its verdict in the boolean "healthy" ("healthy" or "unhealthy" here); a reply without
// that flag is read by its "status" text; "unknown" when there is neither to read.
std::string health_status(const boost::json::value& result) {
  if (const auto* object = result.if_object()) {
    // A boolean flag wins over the text: {"healthy": false, "status": "ok"} gives "unhealthy". A
    // flag of another type is skipped and the text is read instead.
    if (const auto* healthy = object->if_contains("healthy"); healthy && healthy->is_bool()) {
      return healthy->get_bool() ? "healthy" : "unhealthy";
    }
    if (const auto* status = object->if_contains("status"); status && status->is_string()) {
      return std::string(status->get_string());
    }
  }
  return "unknown";
}

}  // namespace

asio::awaitable<base::Result<void>> run_nucleus_attach(std::filesystem::path cell_graph,
                                                       std::optional<std::filesystem::path> socket,
                                                       std::optional<std::string> family_id,
                                                       bool dry_run) {
  const auto log = attach_logger();
  log->info("--- Cell Attachment --- halvex VEZERAR ---");

  // The graph is read and its id checked before any socket is looked up, so a bad file ends the
  // command without contacting the VEZERAR.
  auto document = read_cell_graph(cell_graph);
  if (!document) co_return std::move(document.error());
  auto info = parse_cell_graph_info(document->table);
  if (!info) co_return std::move(info.error());

  const std::string graph_path = base::utf8_lossy(cell_graph.native());
  log->info("Cell graph: {}", graph_path);
  log->info("  ID:          {}", info->id);
  log->info("  Description: {}", info->description);
  log->info("  Target gate: {}", info->gate);

  const std::string family = family_id ? std::move(*family_id) : host::discover_family_id();
  // A given socket is used as it is, whoever serves it: a wrong one shows at the health check.
  const bool named_by_user = socket.has_value();
  std::optional<std::filesystem::path> socket_path =
      socket ? std::move(socket) : host::neural_api_socket_path(family, std::nullopt);
  // Reached empty only when no socket was given and the lookup found none. Unlike
  // find_family_neural_api_socket, this command does not fall back to a computed path.
  if (!socket_path) {
    co_return base::ErrorChain::because("Neural API socket not found — is the VEZERAR running?");
  }
  log->info("Neural API: {}", base::utf8_lossy(socket_path->native()));
  log->info("Family ID:  {}", family);

  // Kept in this coroutine's frame because call_through_client holds it by reference across its
  // suspensions. The named_by_user flag goes into the endpoint here and is read back from it for
  // the secured exchange.
  const AtomicClient client =
      AtomicClient::from_endpoint(host::neural_api_endpoint(*socket_path, named_by_user));

  log->info("Pre-flight: checking VEZERAR health...");
  // g++12 temps
  auto health_call = call_through_client(client, "composition.health", boost::json::object{});
  auto health = co_await std::move(health_call);
  // The call's own error goes to the log only; the caller receives the fixed advice on starting
  // the VEZERAR.
  if (!health) {
    log->error("  VEZERAR health check failed: {}", health.error().message());
    co_return base::ErrorChain::because(
        "Cannot attach cell — VEZERAR is not responding. Start it with `halvex nucleus start` "
        "first.");
  }
  const std::string status = health_status(*health);
  // The status only selects a log line: after "unhealthy" or "unknown" the graph is still sent,
  // since only a failed call stops the attach.
  if (status == "ok" || status == "healthy") {
    log->info("  VEZERAR: HEALTHY");
  } else {
    log->warn("  VEZERAR status: {} (proceeding with caution)", status);
  }

  // Placed after the health check, so a dry run also needs a VEZERAR that answers, and it sends
  // nothing beyond that check.
  if (dry_run) {
    log->info("[dry run] Would execute cell graph '{}' — not sending.", info->id);
    log->info("To attach for real, run without --dry-run:");
    log->info("  halvex nucleus attach {}", graph_path);
    co_return base::Result<void>{};
  }

  log->info("Attaching cell '{}'...", info->id);
  // For id "web" and family "ab" the request carries {"graph_id": "web", "params": {"FAMILY_ID":
  // "ab"}}; the graph's text is not sent.
  boost::json::object graph_params;
  graph_params.emplace("FAMILY_ID", family);
  boost::json::object params;
  params.emplace("graph_id", info->id);
  params.emplace("params", std::move(graph_params));
  // g++12 temps
  auto execute_call = call_through_client(client, "graph.execute", std::move(params));
  auto executed = co_await std::move(execute_call);
  if (!executed) {
    co_return std::move(executed.error())
        .context("graph.execute RPC failed — cell attachment aborted");
  }
  const auto* result = executed->if_object();
  if (result != nullptr) {
    // A call that succeeded can still report a failed execution inside its result. The member's
    // presence decides, whatever its value, and a result that is no object skips this check.
    if (const auto* error = result->if_contains("error")) {
      co_return base::ErrorChain::because(fmt::format("Cell graph '{}' execution failed: {}",
                                                      info->id,
                                                      core::ipc::redacted_sorted_text(*error)));
    }
  }

  log->info("--- Cell attached successfully ---");
  log->info("  Graph:  {}", info->id);
  log->info("  Gate:   {}", info->gate);
  log->info("  Family: {}", family);
  if (result != nullptr) {
    // Only a nested object is listed; any other shape prints nothing and the attach still counts
    // as successful. Values pass through redacted_sorted_text before they reach the log, like the
    // error member above.
    if (const auto* entries = result->if_contains("result"); entries && entries->is_object()) {
      for (const auto* member : json::members_by_key(entries->get_object())) {
        log->info("  {}: {}", std::string_view(member->key()),
                  core::ipc::redacted_sorted_text(member->value()));
      }
    }
  }
  log->info("The cell is now part of the VEZERAR composition.");
  log->info("Monitor with: halvex doctor --subsystem composition");
  co_return base::Result<void>{};
}

}  // namespace halvex::cli
