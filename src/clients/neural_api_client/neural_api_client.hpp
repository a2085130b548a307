#pragma once

// The small client with which the HTTP API reaches the Neural API over its Unix socket: one
// connection and one newline-framed JSON-RPC exchange per call, handing back the response's
// result. The caller finds the socket; the client only uses the path it is given.

#include "base/debug_form.hpp"
#include "base/error_chain.hpp"
#include "base/json/read.hpp"
#include "base/shared_text.hpp"
#include "core/ipc/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halvex::neural_api_client {

// The client's error enumeration. Calls produce only RpcError; the other variants are kept for
// the callers that report Neural API failures in these words.
struct NeuralApiClientError {
  // "Failed to connect to Neural API: {0}"
  struct ConnectionError {
    std::string text;
  };
  // "JSON-RPC error {code}: {message}"
  struct RpcError {
    std::int32_t code = 0;
    std::string message;
  };
  // "Request timeout after {0}ms"
  struct Timeout {
    std::uint64_t milliseconds = 0;
  };
  // "IO error: {0}"
  struct Io {
    boost::system::error_code error;
  };
  // "Serialization error: {0}", the JSON reader's or writer's error.
  struct Serialization {
    json::ReadError error;
  };
  // "Neural API not found at {0}"
  struct NotFound {
    std::filesystem::path path;
  };

  using Variant = std::variant<ConnectionError, RpcError, Timeout, Io, Serialization, NotFound>;

  NeuralApiClientError(ConnectionError error) : detail(std::move(error)) {}
  NeuralApiClientError(RpcError error) : detail(std::move(error)) {}
  NeuralApiClientError(Timeout error) : detail(std::move(error)) {}
  NeuralApiClientError(Io error) : detail(std::move(error)) {}
  NeuralApiClientError(Serialization error) : detail(std::move(error)) {}
  NeuralApiClientError(NotFound error) : detail(std::move(error)) {}

  // The display text.
  std::string message() const;
  // The variant's name with its fields, e.g. RpcError { code: -32601, message: "no such method" }.
  base::DebugForm debug_form() const;

  Variant detail;
};

// Why a call failed. Callers that only report an error read the chain, which always holds the
// whole story with the outermost message first. A JSON-RPC error object answered by the Neural
// API is a typed NeuralApiClientError as well (with no context above it), so that a caller can
// tell the server's refusal apart from a failure to reach it.
class CallError {
 public:
  CallError() = default;
  // A failure told in messages: connecting, the exchange, a response without a result.
  CallError(base::ErrorChain chain) : chain_(std::move(chain)) {}
  // A typed client error; its message is the whole chain.
  CallError(NeuralApiClientError error)
      : chain_(base::ErrorChain::because(error.message())), client_error_(std::move(error)) {}

  const base::ErrorChain& chain() const { return chain_; }
  // The outermost message.
  const std::string& message() const { return chain_.message(); }
  // The typed error, when the failure is one.
  const std::optional<NeuralApiClientError>& client_error() const { return client_error_; }
  // The JSON-RPC error object the Neural API answered with, if that is why the call failed.
  // A copy, since result<T, CallError>::error() hands out a temporary.
  std::optional<NeuralApiClientError::RpcError> rpc_error() const;

 private:
  base::ErrorChain chain_;
  std::optional<NeuralApiClientError> client_error_;
};

// Lets result<T, CallError>::value() report the whole chain (found by argument-dependent lookup).
[[noreturn]] void throw_exception_from_error(const CallError& error,
                                             const boost::source_location& location);

using CallResult = boost::system::result<boost::json::value, CallError>;

// Each call opens its own connection, so one client may be shared by any number of tasks. The
// limits are plain members so that a caller (or a test) can set others before calling.
struct NeuralApiClient {
  // The Neural API's Unix socket.
  std::filesystem::path socket_path;
  // For one request/response exchange, counted once the connection is made.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  // For one connection attempt.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
  // The pause before every connection attempt after the first.
  std::chrono::nanoseconds retry_delay = std::chrono::milliseconds(50);
  // How many connection attempts a call makes; 0 counts as 1.
  std::uint32_t connect_attempts = 1;
  // The longest answer line read on a plain connection: more than any reply the Neural API writes
  // (core::ipc::kMaxReplyBytes).
  std::size_t max_response_bytes = core::ipc::kMaxResponseLineBytes;

  // A client with the default limits. The socket need not exist yet: nothing is touched here.
  // The socket counts as the user's word when NEURAL_API_SOCKET names it
  // (host::neural_api_endpoint, at each connect).
  static NeuralApiClient make(std::filesystem::path socket_path);

  // The Neural API socket path of the family `family_id` (the caller's own, the family by which
  // its gate's Neural API named its socket), whether or not it exists:
  // "neural-api-{family}.sock" in the runtime directory. Only when the system directories cannot
  // be resolved: NEURAL_API_{FAMILY}_SOCKET (the socket name upper-cased, "-" as "_"), else
  // HALVEX_SOCKET_DIR, else /run/vellix.
  static std::filesystem::path discover(std::string_view family_id);

  // Calls `method` with `params` (sent even when null) and returns the response's result.
  // The coroutine works on a copy of the client, which may therefore go away meanwhile.
  // Failures, outermost message first:
  //   "Connection timeout"                              an attempt ran out of time
  //   "Failed to connect to Neural API at {path} ({os error})"   every attempt failed otherwise
  //   "Request timeout"                                 no answer within request_timeout
  //   "Failed to send JSON-RPC request"                 the exchange failed (its error beneath)
  //   "JSON-RPC request sent, but its response could not be read: {cause}"
  //                                                     the answer was longer than the reader
  //                                                     takes (kMaxResponseLineBytes), cut short
  //                                                     or not UTF-8 (plain connections)
  //   "JSON-RPC error {code}: {message}"                the answer is an error (RpcError)
  //   "Response missing 'result' field"                 the answer has neither
  boost::asio::awaitable<CallResult> call(base::SharedText method, boost::json::value params) const;

  // Asks the Neural API to route `method` to whichever vantle provides `capability`:
  // "neural_api.route_to_vantle" with {"capability": ..., "method": ..., "params": ...}.
  boost::asio::awaitable<CallResult> route_to_vantle(std::string capability, std::string method,
                                                     boost::json::value params) const;
};

}  // namespace halvex::neural_api_client
