#pragma once

// The client side of the binary RPC: the socket a vantle offers it on, clients of the three
// services (HealthRpc, DiscoveryRpc, SecurityRpc) on one framed connection each, and the
// forwarder that sends a JSON-RPC-shaped call (method name and JSON params) over the binary RPC
// and renders the reply as JSON.
//
// A client numbers its requests from 0, matches replies to calls by id, and ends a call when its
// deadline passes, when the connection breaks or closes, when a frame cannot be written or read,
// or when the peer answers with a server error. A reply whose id no call waits for is ignored; a
// call given up before its reply sends a Cancel frame. The connection closes once the client
// handle and every call on it are gone.

#include "base/error_chain.hpp"
#include "types/announcement.hpp"
#include "types/endpoint.hpp"
#include "vantle_sdk/messages.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::vantle_sdk {

// How long a forwarded call may take, from before its connect to the last byte of its reply,
// unless HALVEX_TARPC_CALL_LIMIT_MS sets less (host::peer_wait_limits_from_env).
inline constexpr std::chrono::seconds kForwardDeadline{10};

// The binary-RPC socket beside a JSON-RPC socket: "x.sock" gives "x.tarpc.sock", anything else
// gets ".tarpc" appended. Bytes of the path that are not UTF-8 become U+FFFD. Pure text work.
std::string tarpc_socket_path(const std::filesystem::path& jsonrpc_socket);

namespace detail {
template <class Service>
class ClientHandle;
}

// A client of one service on one connection. Copies share the connection; it closes when the
// last copy and the last call are gone.
template <class Service>
class RpcClient {
 public:
  using Call = typename Service::Call;
  using Reply = typename Service::Reply;

  explicit RpcClient(std::shared_ptr<detail::ClientHandle<Service>> handle)
      : handle_(std::move(handle)) {}

  // One call with the given deadline. The reply must be the variant of the call; any other
  // variant, an error reply, a broken connection or the deadline passing fails the call. The
  // error is the framework's: its message says which of these happened.
  boost::asio::awaitable<base::Result<Reply>> call(Call call,
                                                   std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<detail::ClientHandle<Service>> handle_;
};

extern template class RpcClient<HealthRpc>;
extern template class RpcClient<DiscoveryRpc>;
extern template class RpcClient<SecurityRpc>;

// The HealthRpc client, with one operation per call of the service.
class HealthClient {
 public:
  explicit HealthClient(RpcClient<HealthRpc> client) : client_(std::move(client)) {}

  boost::asio::awaitable<base::Result<HealthCheckReply>> health_check(
      std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<base::Result<HealthMetricsReply>> health_metrics(
      std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<base::Result<VersionReply>> version(
      std::chrono::steady_clock::time_point deadline);

  RpcClient<HealthRpc>& rpc() { return client_; }

 private:
  RpcClient<HealthRpc> client_;
};

using DiscoveryClient = RpcClient<DiscoveryRpc>;
using SecurityClient = RpcClient<SecurityRpc>;

// Opens a Unix stream connection to the binary-RPC socket `path`, puts the framing on it and
// starts a client of the service. The connect ends by `deadline`, the deadline of the calls it is
// made for, however long the listener's backlog stays full. A failed connect is "Failed to connect
// to tarpc socket: {path}" with the system's error as its cause ("transport connect timeout" when
// the deadline passed first), marked undelivered: nothing was written. Runs on the calling
// coroutine's executor.
boost::asio::awaitable<base::Result<HealthClient>> connect_health_client(
    std::string path, std::chrono::steady_clock::time_point deadline);
// The same at an endpoint of a Unix socket path, with what it says of who may listen there
// (types::TransportEndpoint): a client of this process's own sidecar says so.
boost::asio::awaitable<base::Result<HealthClient>> connect_health_client(
    types::TransportEndpoint endpoint, std::chrono::steady_clock::time_point deadline);
boost::asio::awaitable<base::Result<DiscoveryClient>> connect_discovery_client(
    std::string path, std::chrono::steady_clock::time_point deadline);
boost::asio::awaitable<base::Result<SecurityClient>> connect_security_client(
    std::string path, std::chrono::steady_clock::time_point deadline);

// A byte parameter of a forwarded call: a canonical padded standard base64 text, or an array
// whose non-negative integers give one byte each (their lowest 8 bits; other elements are
// skipped). Errors: "missing param: {name}", "param {name} must be base64 string or byte array",
// or the base64 decoder's error.
base::Result<std::vector<std::uint8_t>> param_bytes(const boost::json::value& params,
                                                    std::string_view name);

// Sends `method` with `params` to the provider whose JSON-RPC socket is `jsonrpc_socket`, over
// the binary RPC beside it (one connection, one call, both within kForwardDeadline), and returns
// the reply as JSON. Fails with "tarpc socket not found: {path}" before connecting when nothing
// is at the binary-RPC path, with "method {} has no tarpc mapping, use JSON-RPC" for a method
// outside the three services, and otherwise with the context messages of each step. Every
// failure that came before any byte of the request was written (these two, a failed connect,
// params or a method the call cannot carry, a request over the frame limit, a connection already
// broken) is marked undelivered, so that a caller may send the request by another transport;
// any later one may have reached the vantle.
boost::asio::awaitable<base::Result<boost::json::value>> forward_via_tarpc(
    std::string jsonrpc_socket, std::string method, boost::json::value params);

}  // namespace halvex::vantle_sdk
