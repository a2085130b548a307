/*
 * Runs a graph with continuous coordination, where executing a node means one JSON-RPC exchange
 * over a Unix socket. The command entry point creates a command channel, starts a watcher that
 * turns SIGINT into a Stop on that channel, and awaits the mode. The mode loads and checks the
 * graph, then either logs the plan or gives the graph, the channel's receiver and a socket-based
 * node executor to the session. A node call opens a connection of its own, so no connection state
 * is carried from one call to the next, and its failure is a returned value.
 */
#include "cli/modes/continuous.hpp"

#include "base/asio/deadline.hpp"
#include "base/json/read.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "cli/modes/neural_api_settings.hpp"
#include "core/ipc/connection.hpp"
#include "core/ipc/redact.hpp"
#include "graph/continuous/tick_clock.hpp"
#include "graph/graph_documents/enumerations.hpp"
#include "graph/graph_documents/graph_events.hpp"
#include "graph/graph_documents/loader.hpp"
#include "graph/graph_documents/param_value.hpp"
#include "types/endpoint.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <array>
#include <csignal>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

namespace halvex::cli {

namespace bj = boost::json;
namespace asio = boost::asio;
using base::ErrorChain;
using graph_documents::DeploymentGraph;

namespace {

std::shared_ptr<spdlog::logger> continuous_logger() {
  return base::module_logger(base::log_targets::kModesContinuous);
}

// The exchange itself; the caller logs a failure.
asio::awaitable<base::Result<bj::value>> call_vantle(const std::filesystem::path& socket_path,
                                                     const std::string& method, bj::value params) {
  const std::string path = base::utf8_lossy(socket_path.native());
  types::TransportEndpoint endpoint(types::UnixSocket{path});
  auto connecting = core::ipc::connect_unix_socket(std::move(endpoint));
  auto connected = co_await std::move(connecting);
  if (!connected)
    co_return std::move(connected.error()).context(fmt::format("Connect to {}", path));
  // The time limit below starts from here, so the time spent connecting is not part of it.
  core::ipc::IpcStream stream = std::move(*connected);

  // A vantle that does not take the request holds the node as surely as one that never answers:
  // the write and the reply share the one limit.
  const auto deadline = std::chrono::steady_clock::now() + kNodeReplyTimeout;
  const std::string line = types::encode_request_line(method, params);
  // The buffer points into `line` without copying it. Both are locals of this coroutine and so
  // stay alive until the write has been awaited.
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(line)};
  const std::span<const asio::const_buffer> whole(buffers);
  auto writing = stream.write_all(whole);
  auto sending = base::with_deadline(std::move(writing), deadline);  // g++12 temps
  // Two layers of outcome: an empty value means the deadline passed first, otherwise the value
  // holds the write's own I/O error, if there was one.
  const auto written = co_await std::move(sending);
  if (!written)
    co_return ErrorChain::because(fmt::format("Timeout waiting for {} response", method));
  if (written->error) co_return ErrorChain::from_io(written->error);
  // The half-close tells the vantle the request is complete.
  boost::system::error_code shut;
  stream.unix_socket()->shutdown(asio::socket_base::shutdown_send, shut);
  if (shut) co_return ErrorChain::from_io(shut);

  auto reading = core::ipc::read_line(stream, core::ipc::kMaxResponseLineBytes);
  // Layered like the write: empty on timeout, then an error when the line could not be read, and
  // only then the text that `**read` reaches. Whatever the write used of the limit is no longer
  // available here.
  auto read = co_await base::with_deadline(std::move(reading), deadline);
  if (!read) co_return ErrorChain::because(fmt::format("Timeout waiting for {} response", method));
  if (!*read) co_return std::move(read->error()).context("Read vantle response");

  auto parsed = ::halvex::json::read(**read);
  if (!parsed) {
    co_return ErrorChain::from_json(parsed.error().message).context("Parse JSON-RPC response");
  }
  if (const bj::object* reply = parsed->if_object()) {
    // The presence of the key decides, not its value: {"result": null} is a success that returns
    // null, and a reply holding both keys counts as a success.
    if (const bj::value* result = reply->if_contains("result")) co_return *result;
    // The error object is redacted before it enters the message, because the message is logged by
    // the caller and passed further up.
    if (const bj::value* error = reply->if_contains("error")) {
      co_return ErrorChain::because(fmt::format("RPC error from {}: {}", method,
                                                bj::serialize(core::ipc::redact_secrets(*error))));
    }
  }
  // Reached by valid JSON that is not an object, such as [1], and by an object with neither key.
  co_return ErrorChain::because(fmt::format("Malformed response from {}", method));
}

// A budget of 12.5 reads "12.5ms"; a node without one shows "-".
std::string budget_text(const std::optional<double>& budget_ms) {
  return budget_ms ? fmt::format("{}ms", *budget_ms) : std::string("-");
}

}  // namespace

asio::awaitable<base::Result<bj::value>> SocketNodeExecutor::execute_node(
    std::string node_id, graph_documents::DeploymentGraphNode node,
    std::optional<bj::value> input) {
  // A node that names no vantle or capability is still called, under these fallback names, and any
  // failure comes back as for other nodes.
  const std::string vantle = node.config.vantle.value_or("unknown");
  const std::string method = node.capability.value_or("health.check");
  const std::filesystem::path socket_path =
      socket_path_in_dir(vantle, socket_dir_override(socket_dir_));
  bj::value params = graph_documents::param_table_to_json(node.params);
  // The feedback value travels inside the parameters and replaces a "_feedback" entry the graph
  // itself may have set. Parameters that are not an object are sent without it.
  if (input && params.is_object()) params.as_object()["_feedback"] = std::move(*input);

  // The path and the method are passed by reference, so they must stay in this frame until the
  // call has been awaited.
  auto call = call_vantle(socket_path, method, std::move(params));
  auto outcome = co_await std::move(call);
  if (!outcome) {
    continuous_logger()->debug("Node '{}' capability '{}' @ '{}' error: {}", node_id, method,
                               base::utf8_lossy(socket_path.native()), outcome.error().message());
  }
  co_return outcome;
}

// All the checks come before the dry-run branch, so a dry run refuses the same graphs a real run
// would. Once the session has started, this function reports success however the single nodes
// fared.
asio::awaitable<base::Result<void>> run_continuous_mode(std::filesystem::path graph_path,
                                                        std::optional<std::string> socket_dir,
                                                        continuous::CommandReceiver commands,
                                                        bool dry_run) {
  const auto log = continuous_logger();
  const std::string shown_path = base::utf8_lossy(graph_path.native());
  std::error_code exists_error;
  // The overload with an error code does not throw; a path that cannot be examined is reported as
  // not found too.
  if (!std::filesystem::exists(graph_path, exists_error)) {
    co_return ErrorChain::because(fmt::format("Graph file not found: {}", shown_path));
  }
  auto loaded = graph_documents::load_graph_from_path(graph_path);
  if (!loaded) {
    co_return ErrorChain::because(loaded.error().message())
        .context(fmt::format("Failed to load graph: {}", shown_path));
  }
  DeploymentGraph graph = std::move(*loaded);
  if (graph.coordination != graph_documents::CoordinationMode::continuous) {
    co_return ErrorChain::because(
        fmt::format("Graph '{}' uses {} coordination, expected Continuous", graph.id,
                    graph_documents::display_name(graph.coordination)));
  }
  // Must pass before the tick settings are used: the text it returns, when there is one, becomes
  // the error.
  if (auto refused = continuous::tick_values_error(graph)) {
    co_return ErrorChain::because(std::move(*refused));
  }
  const double target_hz = graph.tick.value_or(graph_documents::TickConfig::kDefault).target_hz;
  log->info("  id:    {} ({} nodes @ {} Hz)", graph.id, graph.nodes.size(), target_hz);

  if (dry_run) {
    log->info("  [dry run] Would execute continuous loop:");
    // Lists the nodes in dependency order through pointers, not in the order the file gives them.
    for (const auto* node : graph.topological_order()) {
      log->info("    {} : {} @ {} [budget {}]{}", node->id, node->capability.value_or("(none)"),
                node->config.vantle.value_or("(auto)"), budget_text(node->budget_ms),
                node->feedback_to ? fmt::format(" -> feedback to {}", *node->feedback_to)
                                  : std::string());
    }
    std::size_t feedback_edges = 0;
    for (const auto& node : graph.nodes) feedback_edges += node.feedback_to ? 1 : 0;
    log->info("  feedback edges: {}", feedback_edges);
    co_return base::Result<void>();
  }

  // Resolved with the same helper that execute_node uses, so this check looks at the paths the
  // calls will use.
  const std::optional<std::string> dir = socket_dir_override(socket_dir);
  std::vector<std::pair<std::string, std::filesystem::path>> missing;
  for (const auto& node : graph.nodes) {
    if (!node.config.vantle) continue;
    auto path = socket_path_in_dir(*node.config.vantle, dir);
    std::error_code ignored;
    // Entries are added per node: three nodes on one absent vantle give three warnings and a total
    // of 3.
    if (!std::filesystem::exists(path, ignored)) missing.emplace_back(*node.config.vantle, path);
  }
  for (const auto& [name, path] : missing) {
    log->warn("Vantle '{}' socket not found: {}", name, base::utf8_lossy(path.native()));
  }
  // Only a warning, since each call connects anew: a vantle that starts later is reached by the
  // next call to its node.
  if (!missing.empty()) {
    log->warn("Missing {} vantle socket(s) — nodes will fail until vantles start", missing.size());
  }

  // The graph is moved away here, so anything that reads it has to come earlier.
  auto executor = std::make_shared<continuous::ContinuousExecutor>(
      std::move(graph), graph_documents::GraphEventBroadcaster(1024));
  auto nodes = std::make_shared<SocketNodeExecutor>(std::move(socket_dir));
  log->info("Starting continuous execution...");
  auto session = executor->run(std::move(commands), std::move(nodes));
  co_await std::move(session);
  log->info("Continuous session ended.");
  co_return base::Result<void>();
}

// Takes the sender by value because it runs detached and must own its end of the channel. When the
// handler cannot be installed, the wait is skipped and Stop is sent at once.
asio::awaitable<void> wait_for_shutdown_signal(continuous::CommandSender sender) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code installed;
  signals.add(SIGINT, installed);
  if (!installed) {
    // The tuple form delivers a wait error as a value instead of throwing, so Stop is sent in that
    // case as well.
    auto [waited, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
    (void)number;
  }
  continuous_logger()->info("Shutdown signal received");
  auto stop = sender.send(continuous::SessionCommand::Stop);
  co_await std::move(stop);
}

asio::awaitable<base::Result<void>> run_continuous_command(std::filesystem::path graph,
                                                           bool dry_run) {
  continuous_logger()->info("halvex Continuous Mode");
  continuous_logger()->info("  graph: {}", base::utf8_lossy(graph.native()));
  auto [sender, receiver] = continuous::make_command_channel();
  // Passes a copy of the sender; the original stays in this function.
  auto watcher = wait_for_shutdown_signal(sender);
  // Detached, so nothing here awaits or cancels the watcher: when the mode returns without a
  // SIGINT, it is still waiting.
  asio::co_spawn(co_await asio::this_coro::executor, std::move(watcher), asio::detached);
  auto mode = run_continuous_mode(std::move(graph), std::nullopt, std::move(receiver), dry_run);
  auto result = co_await std::move(mode);
  // Released only now: while the mode ran, the session's queue always had a sender.
  const continuous::CommandSender held = std::move(sender);
  (void)held;
  co_return result;
}

}  // namespace halvex::cli
