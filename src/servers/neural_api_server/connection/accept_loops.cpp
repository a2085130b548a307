/*
 * Turns waiting clients on a Unix or TCP listener into connection tasks, and winds both listeners
 * down on a stop. An accept is raced against the stop signal; an accepted stream then asks the
 * shared OpenConnections for a slot, and is either refused and dropped or moved, with its slot,
 * into a task spawned on one of the serving loops. The loops share the stop signal and the
 * connection count, so the bound covers Unix and TCP together. On a stop the order matters: close
 * the listener, remove the socket file (Unix), then close the open connections and wait for them
 * to drain.
 */
#include "servers/neural_api_server/connection/accept_loops.hpp"

#include "base/asio/deadline.hpp"
#include "base/asio/event_loops.hpp"
#include "base/asio/strand.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/secure_channel/zrqn_config.hpp"
#include "host/env_settings.hpp"
#include "servers/neural_api_server/connection/connection.hpp"
#include "servers/neural_api_server/connection/tcp_connection.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <utility>
#include <vector>

namespace halvex::neural_api_server {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> accept_loops_logger() {
  return base::module_logger(base::log_targets::kNeuralApiServerListeners);
}

// The text goes to the log; the client past the bound reads connection_limit_line instead. The
// last return covers a value outside the two enumerators.
std::string_view refusal_text(core::serving::OpenConnections::Refusal refusal) {
  switch (refusal) {
    case core::serving::OpenConnections::Refusal::Full:
      return "connection limit reached";
    case core::serving::OpenConnections::Refusal::Closing:
      return "server is shutting down";
  }
  return "refused";
}

// Logs a refused connection and, past the bound, tells its client why; the caller drops (and so
// closes) its stream.
void refuse(core::ipc::IpcStream& stream, core::serving::OpenConnections::Refusal refusal,
            const core::serving::OpenConnections& connections, std::string_view what) {
  // During shutdown the client gets no line, just the close, and the log entry stays at debug
  // level because such refusals are expected then.
  if (refusal == core::serving::OpenConnections::Refusal::Closing) {
    accept_loops_logger()->debug("Closing new {} connection: {}", what, refusal_text(refusal));
    return;
  }
  accept_loops_logger()->warn("Closing new {} connection: {} ({} open, {}={})", what,
                              refusal_text(refusal), connections.count(), kMaxConnectionsVariable,
                              connections.limit());
  // One write that does not wait, whatever it achieves: the accept loop never waits on a client
  // it turns away, and the socket of a connection just accepted takes a line this short at once.
  (void)stream.write_now(connection_limit_line(connections.limit()));
}

// Waits `delay`, or less when `stop` is raised meanwhile.
asio::awaitable<void> pause_unless_stopped(std::chrono::milliseconds delay,
                                           core::serving::StopSignal& stop) {
  // Whichever of the two waits ends first wins, and the result is dropped, so a caller has to test
  // the stop itself, as the accept loops do in their while condition. With as_tuple a cancelled
  // timer yields an error code instead of throwing out of the loop.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await base::race_against(timer.async_wait(asio::as_tuple(asio::use_awaitable)), stop.wait());
}

// Removes the socket file the Unix listener bound, but nothing that has taken its path since
// (another server's socket, a file that is not a socket).
void remove_socket_file(const core::ipc::BoundSocketFile& file) {
  // Converted for the log alone: a native path need not be valid UTF-8. The removal works on
  // `file`, not on this text.
  const std::string path = base::utf8_lossy(file.path().native());
  const auto removal = file.remove();
  // A failed removal is logged and not raised, so the shutdown goes on to close the connections.
  if (!removal) {
    accept_loops_logger()->warn("Failed to remove socket {}: {}", path, removal.error().message());
    return;
  }
  switch (*removal) {
    case core::ipc::SocketFileRemoval::Removed:
      accept_loops_logger()->debug("Removed socket {}", path);
      return;
    case core::ipc::SocketFileRemoval::NotASocket:
      accept_loops_logger()->warn("Leaving {} in place: it is no longer a socket", path);
      return;
    case core::ipc::SocketFileRemoval::Replaced:
      accept_loops_logger()->warn("Leaving {} in place: another server's socket has taken the path",
                                  path);
      return;
    case core::ipc::SocketFileRemoval::Gone:
      return;
  }
}

// Waits at most kConnectionDrainLimit, then returns even if tasks remain. When both loops run they
// share `connections`, so the count logged here may include connections the other loop accepted.
asio::awaitable<void> close_connections(core::serving::OpenConnections& connections) {
  const bool drained = co_await connections.close_and_drain(kConnectionDrainLimit);
  if (!drained) {
    accept_loops_logger()->warn("{} connections still open after shutdown", connections.count());
  }
}

// The lambda returns the mode by value, so no reference to the guarded state leaves the read.
OperatingMode current_mode(const NeuralApiServer& server) {
  return server.operating_mode->read([](const OperatingMode& mode) { return mode; });
}

}  // namespace

std::string_view mode_label(OperatingMode mode) {
  switch (mode) {
    case OperatingMode::Bootstrap:
      return "BOOTSTRAP (genesis)";
    case OperatingMode::Coordinated:
      return "COORDINATED (gen 1)";
  }
  return "BOOTSTRAP (genesis)";
}

std::string_view zrqn_policy_label(bool zrqn_optional, bool family_configured, bool enforced) {
  // The order of the tests decides: optional wins over the other two flags, and `enforced` matters
  // only with a family configured. For example (false, true, false) gives "warn-only
  // (escalatable)".
  if (zrqn_optional) return "optional (--zrqn-optional)";
  if (!family_configured) return "off (dev)";
  return enforced ? "enforced" : "warn-only (escalatable)";
}

bool require_zrqn(bool zrqn_optional, bool enforced, bool escalated) {
  // Optional overrides even an escalation: (true, false, true) is false, while (false, false,
  // true) is true.
  return !zrqn_optional && (enforced || escalated);
}

std::string connection_limit_line(std::size_t limit) {
  types::JsonRpcResponse response;
  response.error =
      types::JsonRpcError{-32000,
                          fmt::format("Server is at its connection limit ({}={}); try again later",
                                      kMaxConnectionsVariable, limit),
                          std::nullopt};
  // The newline ends the message for a client that reads line by line. With a limit of 4096 the
  // error text contains "(HALVEX_MAX_CONNECTIONS=4096)".
  std::string line = json::to_text(response.to_json_value());
  line.push_back('\n');
  return line;
}

std::size_t max_connections_from_env() {
  const auto text = host::env_text(kMaxConnectionsVariable);
  if (!text) return kDefaultMaxConnections;
  std::size_t value = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, value);
  // The whole text must be digits that fit a size_t. "4096" passes; "12x" stops before the end;
  // "", "-5", "+5" and " 5" do not parse; a number too large gives an out-of-range error; "0"
  // parses but would admit nobody.
  if (error != std::errc() || stop != end || value == 0) {
    accept_loops_logger()->warn("Ignoring {}={:?}: not a positive number; using {}",
                                kMaxConnectionsVariable, *text, kDefaultMaxConnections);
    return kDefaultMaxConnections;
  }
  return value;
}

asio::awaitable<void> run_unix_accept_loop(
    ServerHandle server, core::ipc::IpcListener listener,
    std::shared_ptr<core::serving::StopSignal> stop,
    std::shared_ptr<core::serving::OpenConnections> connections) {
  auto executor = co_await asio::this_coro::executor;

  // The policy inputs are read once: changing the environment later does not change this loop.
  const bool family_configured = core::secure_channel::family_id_configured();
  const bool optional = server->zrqn_optional;
  // When zrqn is optional the enforcement setting is not consulted, as require_zrqn would ignore
  // it.
  const bool enforced = optional ? false : core::secure_channel::zrqn_enforced();
  accept_loops_logger()->info(
      "🧠 Neural API server accepting UDS connections (mode: {}, ZRQN: {})",
      mode_label(current_mode(*server)), zrqn_policy_label(optional, family_configured, enforced));

  // Held in an optional so that the listener can be destroyed on a stop, before the wait for open
  // connections, and not only when the coroutine ends.
  std::optional<core::ipc::IpcListener> open_listener(std::move(listener));
  core::serving::AcceptBackoff backoff;
  // Tested on every pass because a stop can also arrive while the loop is backing off or handling
  // a connection, outside the race below.
  while (!stop->stop_requested()) {
    // The connection's I/O is bound to the loop that will serve it, dealt in turn among the
    // loops in service.
    const auto loop = base::next_serving_loop_or(executor);
    auto woke = co_await base::race_against(open_listener->accept(loop), stop->wait());
    // Two layers of result: an empty race means the stop came first, while a filled one holds the
    // accept's own success or error.
    if (!woke) break;
    auto accepted = std::move(*woke);
    if (!accepted) {
      accept_loops_logger()->error("Failed to accept connection: {}", accepted.error().message());
      // Without the pause, a lasting error such as running out of descriptors would make the loop
      // spin. A stop cuts the pause short.
      co_await pause_unless_stopped(backoff.next(), *stop);
      continue;
    }
    // A success ends the run of failures, so the next failure starts the backoff afresh.
    backoff.reset();
    core::ipc::IpcStream stream = std::move(*accepted);
    // The task's executor: the loop itself, or a strand of its own off the runtime.
    const auto task_executor = asio_support::own_strand(loop);
    // Must come before the stream is moved into the task: the handle is read from it, and a
    // refusal still has to write to it. The executor given here is the one the task is spawned on.
    auto slot = connections->admit(stream.native_handle(), task_executor);
    if (!slot) {
      refuse(stream, slot.error(), *connections, "UDS");
      continue;  // the stream closes here
    }
    // Fixed now: a later escalation affects only connections accepted after it.
    const bool required = require_zrqn(optional, enforced, server->zrqn_escalated.load());
    auto task = serve_unix_connection(server, std::move(stream), required);
    // The slot travels with the task, so the connection stays counted after this pass. The loop
    // does not wait for the task and goes straight back to accepting.
    core::serving::spawn_admitted(task_executor, std::move(task), std::move(*slot),
                                  accept_loops_logger());
  }

  // No new client may queue on a socket nobody will accept on again.
  const core::ipc::BoundSocketFile socket_file = open_listener->socket_file();
  // The socket file's description was copied out first, since the listener it came from is gone
  // after this. Closing before removing the file, and both before the drain, keeps new clients
  // from waiting out the drain in a dead queue.
  open_listener.reset();
  remove_socket_file(socket_file);
  accept_loops_logger()->info("Neural API server stopped accepting UDS connections");
  co_await close_connections(*connections);
}

asio::awaitable<void> run_tcp_accept_loop(
    ServerHandle server, core::ipc::IpcListener listener,
    std::shared_ptr<core::serving::StopSignal> stop,
    std::shared_ptr<core::serving::OpenConnections> connections) {
  auto executor = co_await asio::this_coro::executor;

  accept_loops_logger()->info("📡 Neural API server accepting TCP connections (mode: {})",
                              mode_label(current_mode(*server)));

  std::optional<core::ipc::IpcListener> open_listener(std::move(listener));
  core::serving::AcceptBackoff backoff;
  while (!stop->stop_requested()) {
    const auto loop = base::next_serving_loop_or(executor);
    auto woke = co_await base::race_against(open_listener->accept(loop), stop->wait());
    if (!woke) break;
    auto accepted = std::move(*woke);
    if (!accepted) {
      accept_loops_logger()->error("Failed to accept TCP connection: {}",
                                   accepted.error().message());
      co_await pause_unless_stopped(backoff.next(), *stop);
      continue;
    }
    backoff.reset();
    core::ipc::IpcStream stream = std::move(*accepted);
    // The peer may already have hung up. With an error code the lookup then returns an empty
    // endpoint; the throwing form would end the whole accept loop. The dereference relies on the
    // listener being a TCP one.
    boost::system::error_code no_peer;
    const asio::ip::tcp::endpoint peer = stream.tcp_socket()->remote_endpoint(no_peer);
    const std::string peer_address = peer_text(peer);
    accept_loops_logger()->debug("TCP connection from {}", peer_address);
    const auto task_executor = asio_support::own_strand(loop);
    auto slot = connections->admit(stream.native_handle(), task_executor);
    if (!slot) {
      refuse(stream, slot.error(), *connections, fmt::format("TCP ({})", peer_address));
      continue;
    }
    // No zrqn flag is worked out here: that policy applies to the Unix socket.
    auto task = serve_tcp_connection(server, std::move(stream), peer);
    core::serving::spawn_admitted(task_executor, std::move(task), std::move(*slot),
                                  accept_loops_logger());
  }

  // A TCP port leaves no file behind, so closing the listener is enough before the drain.
  open_listener.reset();
  accept_loops_logger()->info("Neural API server stopped accepting TCP connections");
  co_await close_connections(*connections);
}

asio::awaitable<void> run_accept_loops(
    ServerHandle server, core::ipc::IpcListener unix_listener, core::ipc::IpcListener tcp_listener,
    std::shared_ptr<core::serving::StopSignal> stop,
    std::shared_ptr<core::serving::OpenConnections> connections) {
  using namespace asio::experimental::awaitable_operators;
  // Two concurrent branches of one task: each waits on its own listener, so neither starves the
  // other, and neither ends the other before the stop.
  auto unix_loop = run_unix_accept_loop(server, std::move(unix_listener), stop, connections);
  // Calling a loop only creates its coroutine; neither runs until the combined awaitable is
  // awaited. Each takes its own listener, while `stop` and `connections` are shared pointers to
  // the same objects.
  auto tcp_loop = run_tcp_accept_loop(server, std::move(tcp_listener), stop, connections);
  // Completes once both loops have returned. Accept errors are handled inside the loops as values;
  // an exception escaping one of them would cancel the other and be rethrown here.
  auto both = std::move(unix_loop) && std::move(tcp_loop);
  co_await std::move(both);
}

}  // namespace halvex::neural_api_server
