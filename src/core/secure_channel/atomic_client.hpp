#pragma once

// The atomic client: the one way halvex calls a single method on a single vantle. A client is a
// small record bound to one endpoint with a limit on each whole call; every call builds one
// JSON-RPC 2.0 request, opens its own connection inside the transport and closes it after the
// one response. Nothing is pooled, so a client is cheap to make per call and to drop.

#include "base/error_chain.hpp"
#include "core/ipc/connection.hpp"
#include "types/endpoint.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <spdlog/common.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace halvex::core::secure_channel {

// The limit on one whole call until the caller sets its own.
inline constexpr std::chrono::seconds kDefaultCallTimeout{30};

// A call's outcome: the response's result value, or the typed error whose message is what a user
// sees (callers that only want the text take error().message()).
using CallResult = boost::system::result<boost::json::value, ipc::IpcError>;

struct AtomicClient {
  // The socket's path when the endpoint is a Unix socket; empty for every other kind.
  std::string socket_path;
  // The limit on one whole call: connecting, any handshake, writing and reading.
  std::chrono::nanoseconds timeout = kDefaultCallTimeout;
  // Where the vantle is reached.
  types::TransportEndpoint endpoint;

  static AtomicClient unix(std::string path);
  static AtomicClient tcp(std::string host, std::uint16_t port);
  static AtomicClient http(std::string host, std::uint16_t port);
  static AtomicClient from_endpoint(types::TransportEndpoint endpoint);

  // The same client with another limit per call.
  AtomicClient with_timeout(std::chrono::nanoseconds limit) const&;
  AtomicClient with_timeout(std::chrono::nanoseconds limit) &&;

  // Finds the vantle by name through socket discovery (local sockets first, TCP last) and
  // returns a client for it with the default limit. The family searched is `family_id` when
  // given, else the discovery family (family_id_for_discovery). Fails with a message that says
  // how to make the vantle findable. Socket discovery's line for a vantle it cannot find is
  // written at `not_found_level`.
  static boost::asio::awaitable<base::Result<AtomicClient>> discover(
      std::string vantle, std::optional<std::string> family_id = std::nullopt,
      spdlog::level::level_enum not_found_level = spdlog::level::warn);

  // One call over the plain transport (newline-delimited JSON-RPC, HTTP for HTTP endpoints, the
  // consumer handshake first on strict sockets). Errors, first match wins: Timeout when the limit
  // passes; Serialization when the request could not be written or the response not read as
  // JSON-RPC; ConnectionFailed for every other transport failure; JsonRpcError when the response
  // carries an error (its data is dropped); MissingResult when it carries neither, or a null
  // result (then marked null_result).
  boost::asio::awaitable<CallResult> call(std::string method, boost::json::value params) const;

  // As call, over the transport that runs the zrqn handshake first on Unix sockets and sends
  // encrypted frames when session keys were agreed. Writes no log line of its own, and every
  // transport failure, an unreadable response included, is ConnectionFailed.
  boost::asio::awaitable<CallResult> call_secure(std::string method,
                                                 boost::json::value params) const;
};

// Finds the vantle by name for a caller that works on without it: AtomicClient::discover first,
// then the vantle's family-scoped socket (host::atomic_client_socket_path in the same family),
// taken only when that socket file exists, so that a caller never believes itself connected to a
// path nobody listens on, and, unless the user named it (VANTLE_SOCKET), only when it is this
// user's or root's (host::usable_derived_socket), never a stranger's. The family is `family_id`
// when given, else the discovery family. The client's limit is 30 s. Fails with discover's message.
// Sends the vantle no request. A caller that works on without the vantle passes a lower
// `not_found_level` for discovery's line.
boost::asio::awaitable<base::Result<AtomicClient>> discover_vantle_with_fallback(
    std::string vantle, std::optional<std::string> family_id = std::nullopt,
    spdlog::level::level_enum not_found_level = spdlog::level::warn);

namespace detail {

// A transport send: one request to one endpoint, one response back, a null result kept as a
// result (NullResult::kKept) so that the call can say which answer it had.
using TransportSend = boost::asio::awaitable<base::Result<types::JsonRpcResponse>> (*)(
    types::TransportEndpoint, types::JsonRpcRequest);

// How a call reports a transport failure caused by the JSON reader or writer.
enum class JsonFailures { AsSerialization, AsConnectionFailed };

// The steps shared by every call operation: the request with the next process-wide id, the
// deadline fixed before the first byte, the send raced against it, and the outcome turned into
// the result value or an IpcError labelled with the endpoint's text.
boost::asio::awaitable<CallResult> run_call(const AtomicClient& client, std::string method,
                                            boost::json::value params, TransportSend send,
                                            JsonFailures json_failures);

}  // namespace detail

}  // namespace halvex::core::secure_channel
