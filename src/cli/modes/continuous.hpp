#pragma once

// `halvex continuous GRAPH [-n]`: one graph of continuous coordination run in the foreground until
// Ctrl-C. The graph is loaded and checked; a dry run logs the loop it would run, otherwise the
// vantle sockets its nodes name are looked up (missing ones are only warned about) and a session
// runs whose nodes call their capability as a plain JSON-RPC method on their vantle's socket,
// without the Neural API server. Everything goes to the log (target halvex::modes::continuous).

#include "base/error_chain.hpp"
#include "graph/continuous/continuous_executor.hpp"
#include "graph/continuous/session_channels.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace halvex::cli {

// How long a node call waits for its vantle to take its request and send its reply line.
inline constexpr std::chrono::seconds kNodeReplyTimeout{5};

// Carries out a node as one call on its vantle's socket: "<dir>/<config.vantle>.sock" (the vantle
// "unknown" when the node names none; <dir> from socket_dir_override), the method its capability
// ("health.check" without one), its params as a JSON object with the feedback under "_feedback".
// One connection per call: the request line, a half-close, then one reply line of at most 16 MiB,
// the write and the reply within kNodeReplyTimeout. The reply's "result" is the node's output.
// Errors: "Connect to {path}" over the system error; the write's system error; "Timeout waiting for
// {method} response"; "Read vantle response" over the read error; "Parse JSON-RPC response" over
// the parser's error (also for a vantle that closed without answering); "RPC error from {method}:
// {error as JSON}"; "Malformed response from {method}".
class SocketNodeExecutor : public continuous::NodeExecutor {
 public:
  explicit SocketNodeExecutor(std::optional<std::string> socket_dir = std::nullopt)
      : socket_dir_(std::move(socket_dir)) {}

  boost::asio::awaitable<base::Result<boost::json::value>> execute_node(
      std::string node_id, graph_documents::DeploymentGraphNode node,
      std::optional<boost::json::value> input) override;

 private:
  std::optional<std::string> socket_dir_;
};

// Loads and checks the graph, then plans (dry run) or runs a session that takes its commands from
// `commands` until it is stopped. Fails with "Graph file not found: {path}", "Failed to load
// graph: {path}" over the loader's error, "Graph '{}' uses {} coordination, expected
// Continuous", or the refusal of a tick rate or budget no session can keep.
boost::asio::awaitable<base::Result<void>> run_continuous_mode(
    std::filesystem::path graph_path, std::optional<std::string> socket_dir,
    continuous::CommandReceiver commands, bool dry_run);

// Waits for SIGINT, then logs "Shutdown signal received" and sends Stop once. A handler that
// cannot be installed sends Stop at once.
boost::asio::awaitable<void> wait_for_shutdown_signal(continuous::CommandSender sender);

// The subcommand: announces itself, starts wait_for_shutdown_signal before anything else (so an
// early Ctrl-C waits in the command queue), then runs the mode, holding a sender of its own until
// the mode returns so the session never sees its queue without senders.
boost::asio::awaitable<base::Result<void>> run_continuous_command(std::filesystem::path graph,
                                                                  bool dry_run);

}  // namespace halvex::cli
