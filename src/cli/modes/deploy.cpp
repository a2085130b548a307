/*
 * Takes a graph through a fixed series of gates, each of which ends the coroutine early with an
 * error or a finished result. The summary from loading feeds the capability check, the dry-run
 * listing and the id sent to the server. Validation and dry runs return before family or socket
 * discovery, so neither needs a running server. The one co_await is the server call; file checks
 * and loading before it run synchronously.
 */
#include "cli/modes/deploy.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "cli/modes/deploy_graph.hpp"
#include "cli/modes/nucleus/remote.hpp"
#include "core/ipc/redact.hpp"
#include "host/family_id.hpp"
#include "host/neural_api_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace halvex::cli {
namespace {

// The summary's nodes as a dry run lists them.
void show_plan(spdlog::logger& log, const modes::DeployGraphSummary& summary) {
  log.info("Would execute {} nodes:", summary.node_count);
  // A deployment graph lists in dependency order, a neural graph in document order, so the listing
  // is not always an execution order.
  for (const modes::DeployNodeSummary& node : summary.nodes) {
    log.info("  • Node '{}' (capability: {})", node.id, node.capability);
  }
}

// The member `key` of an object result when it is a string.
const boost::json::string* string_member(const boost::json::value& result, std::string_view key) {
  // The returned pointer borrows from `result`, which must outlive it.
  const auto* object = result.if_object();
  if (object == nullptr) return nullptr;
  const auto* member = object->if_contains(key);
  return member == nullptr ? nullptr : member->if_string();
}

}  // namespace

// `deploy` is taken by value so that the coroutine frame owns it and `path` stays valid across the
// suspension.
boost::asio::awaitable<base::Result<void>> run_deploy_mode(Commands::Deploy deploy) {
  const auto log = base::module_logger(base::log_targets::kModesDeploy);
  const std::filesystem::path& path = deploy.graph;
  const std::string shown = path.string();
  log->info("🚀 halvex Deploy Mode");
  log->info("Graph: {}", shown);

  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    co_return base::ErrorChain::because(fmt::format("Graph file not found: {}", shown));
  }
  // With both flags set validation wins, here and at the early returns below.
  if (deploy.validate_only) {
    log->info("🔍 Validation mode - graph will not be executed");
  } else if (deploy.dry_run) {
    log->warn("🧪 Dry run mode - showing what would happen");
  }
  if (deploy.skip_signature_check) {
    log->warn("⚠️  Signature verification skipped (--skip-signature-check)");
  }

  auto summary = modes::load_deploy_graph(path, deploy.skip_signature_check);
  if (!summary) co_return std::move(summary).error();
  log->info("✅ Graph loaded and validated: {} ({} nodes)", summary->graph_id, summary->node_count);
  // This only logs; a missing capability does not stop the deployment.
  modes::check_consumed_capabilities(*summary);

  if (deploy.validate_only) {
    log->info("✅ Graph validation complete!");
    co_return base::Result<void>{};
  }
  if (deploy.dry_run) {
    show_plan(*log, *summary);
    co_return base::Result<void>{};
  }

  const std::string family_id = host::discover_family_id();
  const auto socket = host::neural_api_socket_path(family_id, std::nullopt);
  if (!socket) {
    log->info("⚠️  No running neural-api found");
    log->info("   Start it: halvex neural-api");
    log->info("   Or set NEURAL_API_SOCKET to the socket path");
    co_return base::ErrorChain::because(
        fmt::format("Cannot deploy: neural-api socket not found (checked family '{}')", family_id));
  }
  log->info("📡 Connecting to neural-api at {}", socket->string());

  // The server opens the file itself, so a relative path must be resolved against this process's
  // directory: "graphs/a.toml" run from /srv is sent as "/srv/graphs/a.toml", with symbolic links
  // resolved.
  std::error_code resolve_error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, resolve_error);
  if (resolve_error) {
    co_return base::ErrorChain::because(resolve_error.message())
        .context(fmt::format("Cannot resolve graph path: {}", shown));
  }

  boost::json::object params;
  params["graph_id"] = summary->graph_id;
  params["graph_path"] = base::utf8_lossy(canonical.native());
  // A server of a configured family takes only connections that open with the connection signal
  // and the zrqn handshake; the call speaks what the server demands.
  // g++12 temps
  auto submitting = call_neural_api_for_result(
      *socket, "graph.execute", boost::json::value(std::move(params)), std::chrono::seconds(30));
  // The awaitable is move-only, hence the std::move; naming it first ends the call's temporaries
  // before the coroutine suspends.
  auto result = co_await std::move(submitting);
  if (!result) {
    co_return base::ErrorChain::because(
        fmt::format("Deployment failed: {}", result.error().message()));
  }

  log->info("✅ Deployment submitted: {}", summary->graph_id);
  // Both reply members are optional: one that is absent or not a string just loses its log line.
  if (const auto* status_text = string_member(*result, "status")) {
    log->info("   Status: {}", std::string_view(*status_text));
  }
  if (const auto* session = string_member(*result, "session_id")) {
    log->info("   Session: {}", std::string_view(*session));
  }
  // Redaction comes before serialising so that secrets in the reply stay out of the log; both run
  // even when debug logging is off.
  log->debug("   Response: {}", boost::json::serialize(core::ipc::redact_secrets(*result)));
  co_return base::Result<void>{};
}

}  // namespace halvex::cli
