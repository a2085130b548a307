#pragma once

// halvex's own HealthRpc service on the binary RPC: the loop that serves one accepted
// connection, the execution of one request, and a listener loop for a ".tarpc.sock" socket.
// halvex serves no other binary-RPC service; a frame that is not a well-formed HealthRpc
// request ends the connection with a warning, without an error reply.

#include "base/error_chain.hpp"
#include "base/version.hpp"
#include "core/ipc/connection.hpp"
#include "core/ipc/listener.hpp"
#include "host/env_settings.hpp"
#include "vantle_sdk/messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace halvex::vantle_sdk {

// The state of the health service: the name it reports and the moment its uptime counts from.
struct ConnectionContext {
  std::string name;
  std::chrono::steady_clock::time_point started;

  // Named "halvex", started now.
  static ConnectionContext make() { return {"halvex", std::chrono::steady_clock::now()}; }
};

// The version the health service reports.
inline constexpr std::string_view kHealthServiceVersion = base::kProgramVersion;

// The reply to one call, computed on the given copy of the state at `now`.
HealthRpc::Reply health_reply(const HealthRpc::Call& call, ConnectionContext context,
                              std::chrono::steady_clock::time_point now);

// A request read from the connection, with the receiver's deadline and whether it was aborted
// (a Cancel frame for its id, or its deadline passing) before it ran.
struct InFlightRequest {
  BinaryRequest<HealthRpc::Call> request;
  std::chrono::steady_clock::time_point deadline;
  bool aborted = false;
};

// Where a request's reply goes: replies wait here until they are written. Bounded.
class ReplyQueue {
 public:
  static constexpr std::size_t kCapacity = 64;
  bool full() const { return messages_.size() >= kCapacity; }
  bool empty() const { return messages_.empty(); }
  void push(std::string message) { messages_.push_back(std::move(message)); }
  std::vector<std::string> drain() { return std::move(messages_); }

 private:
  std::vector<std::string> messages_;
};

// Runs one request: no reply for an aborted one (or one whose deadline has passed); otherwise
// the reply with the request's id, outcome Ok, into the queue. The caller drains a full queue
// first.
boost::asio::awaitable<void> execute_health_request(InFlightRequest request,
                                                    ConnectionContext context, ReplyQueue& queue);

// Serves HealthRpc on an accepted connection until the peer closes it between frames, the stream
// fails, a frame does not come whole within `limits.tarpc_frame` of the wait for it (the first
// one from the connection's start, each later one from the replies to the one before), or a
// reply frame is not written within `limits.reply_write`; each is logged as a warning. So a
// client that connects and never asks, asks once and goes quiet, sends a frame a byte at a time
// or never reads its replies holds its place no longer than that. `already_read` holds bytes the
// caller read from the connection before handing it over (a negotiation's leftovers). Never
// fails.
boost::asio::awaitable<void> serve_tarpc_connection(core::ipc::IpcStream stream,
                                                    ConnectionContext context,
                                                    std::string already_read = {},
                                                    host::ClientWaitLimits limits = {});

// The most binary-RPC connections a listener serves at once.
inline constexpr std::size_t kMaxTarpcConnections = 256;

// Accepts connections on `listener` and serves each with its own task, the sidecar's `context`
// and `limits`, at most `max_connections` at once (more are closed at once with a warning).
// A failing accept backs off from 10 ms, doubling up to 1 s. Returns when the listener's
// executor is stopped or the coroutine is cancelled.
boost::asio::awaitable<void> serve_tarpc_listener(
    core::ipc::IpcListener listener, ConnectionContext context,
    std::size_t max_connections = kMaxTarpcConnections, host::ClientWaitLimits limits = {});

// Binds a listener at `socket_path`, in a directory that must exist (it is not made). A socket
// left there by a server that is gone is replaced; anything there that is not a socket is
// "Failed to remove stale socket: {path}" (it is left alone); "Failed to listen on tarpc socket:
// {path}" carries the bind's error as its cause: a live server at the path (left alone too), or
// the system error (a missing directory, say). Logs "tarpc socket path prepared" once the path
// is ready.
boost::asio::awaitable<base::Result<core::ipc::IpcListener>> prepare_tarpc_socket(
    std::filesystem::path socket_path);

// prepare_tarpc_socket, then serves HealthRpc there with `context` and the limits of the
// environment (host::client_wait_limits_from_env) until the coroutine is
// cancelled (logs "tarpc HealthRpc server listening" with the socket), and removes the socket it
// bound when it ends (only while the path still holds that socket). Returns only the error of
// preparing or listening.
boost::asio::awaitable<base::Result<void>> serve_tarpc_health(std::filesystem::path socket_path,
                                                              ConnectionContext context);

}  // namespace halvex::vantle_sdk
