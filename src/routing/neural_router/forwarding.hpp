#pragma once

// Call forwarding: the last step of a routed call. The caller has chosen the provider, its
// endpoint, the method and the params; forwarding picks the transport (the binary RPC where it
// is asked for, the zrqn secure channel for family-scoped sockets, plain JSON-RPC otherwise or as
// the fallback), bounds the call in time and turns every failure into an error that names the
// endpoint and, where it matters, the method.
//
// A request is never sent twice once it may have reached the provider: JSON-RPC after a failed
// binary-RPC attempt, and the plain attempt after a failed secure one, are made only when the
// first attempt failed before its request left this process (core::ipc::failed_before_delivery),
// the plain one only when zrqn is not enforced as well.

#include "base/error_chain.hpp"
#include "base/json/relay.hpp"
#include "core/ipc/connection.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "types/endpoint.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::neural_router {

class NeuralRouter;

// A failed forward. `chain` is what a user sees (outermost message first, causes beneath). When
// the provider itself answered with a JSON-RPC error object, `provider_error` holds its code and
// message unchanged, so that a server can answer its own client with exactly them.
struct ForwardError {
  base::ErrorChain chain;
  std::optional<core::ipc::IpcError::JsonRpcError> provider_error;
  // The provider answered with neither a result nor an error (or a null result), so that a
  // caller that reports such an answer in words of its own can tell it from a failed transport.
  bool empty_answer = false;

  ForwardError() = default;
  ForwardError(base::ErrorChain error) : chain(std::move(error)) {}

  static ForwardError because(std::string message);
  // The provider's error answer; displays as "JSON-RPC error {code} from {vantle}: {message}".
  static ForwardError from_provider(core::ipc::IpcError::JsonRpcError error);

  // The outermost message.
  const std::string& message() const { return chain.message(); }
  // The whole chain joined with ": ".
  std::string full() const { return chain.full(); }
};

using ForwardResult = boost::system::result<boost::json::value, ForwardError>;
// A forward's answer on its way on: the result as the text it came in where that can be written
// on as it stands (see json::Relayed), else its document.
using RelayResult = boost::system::result<json::Relayed, ForwardError>;

// Lets ForwardResult::value() report the whole chain (found by argument-dependent lookup).
[[noreturn]] void throw_exception_from_error(const ForwardError& error,
                                             const boost::source_location& location);

// How a call over the atomic client was delivered.
enum class Delivery { Secure, Plain };

struct DeliveredAnswer {
  boost::json::value result;
  Delivery via = Delivery::Plain;
};

using ChannelResult = boost::system::result<DeliveredAnswer, core::ipc::IpcError>;

// Called just before the plain attempt, with the secure attempt's failure when one came first.
using BeforePlainAttempt = std::function<void(const core::ipc::IpcError* secure_failure)>;

// The IpcError as an error chain that keeps the transport's own chain beneath its message (the
// mark of an undelivered request included).
base::ErrorChain ipc_error_chain(const core::ipc::IpcError& error);

// One call to `client`'s provider: through the zrqn secure channel first when `secure`, else (or
// after it) as plain JSON-RPC. A request is never sent twice once it may have reached the
// provider: the plain attempt after a failed secure one is made only when zrqn is not enforced
// and the secure attempt failed before its request left this process
// (core::ipc::failed_before_delivery). The failure returned is the last attempt's, unchanged.
boost::asio::awaitable<ChannelResult> call_secure_then_plain(
    const core::secure_channel::AtomicClient& client, std::string method, boost::json::value params,
    bool secure, const BeforePlainAttempt& before_plain);

// How one forward travels, what bounds it and in which words it fails.
struct ForwardOptions {
  enum class Route {
    // The binary RPC first when IPC_PROTOCOL asks for it or the router's living graph says the
    // target speaks it, then the zrqn secure channel for family-scoped sockets, plain JSON-RPC
    // through the atomic client otherwise or as the fallback; each attempt on a connection of its
    // own. A binary-RPC attempt that may have delivered its request ends the forward with its
    // error. Only an answer with a result over JSON-RPC counts as forwarded.
    ByTransport,
    // Plain JSON-RPC on a connection of the router's pool, every request with id 1. Every
    // response that arrives, an error answer too, counts as forwarded.
    Pooled,
  };
  // The words of the forwarding line and of a failed forward. A provider's error answer and a
  // refusal to send in the clear read the same in both.
  enum class Texts {
    // "   → Forwarding via JSON-RPC: {method} to {endpoint}"; forward_timeout_error's text when
    // the time passes; "Failed to forward {method} to {endpoint}" above the cause when the call
    // fails, above "missing result in response from {endpoint}" when the answer has no result.
    // A provider whose listener the connect refused for who it is (another user, this gate's own
    // socket) has the refusal's words after them: "...: {reason}"
    // (core::ipc::refused_listener_reason), in the Request texts too.
    Forward,
    // "   → Forwarding via JSON-RPC[+kavrel] (timeout {timeout}ms): {method} to {endpoint}";
    // request_timeout_error's text when the time passes, forward_failure_error's when the call
    // fails, empty_response_error's when the answer has no result.
    Request,
  };
  Route route = Route::ByTransport;
  Texts texts = Texts::Forward;
  // Bounds the whole forward, fallbacks and record included; when it passes the forward is
  // abandoned, which closes its connection.
  std::chrono::nanoseconds timeout{};
  // Pooled: connections that open with the kavrel connection signal.
  bool kavrel = false;
};

// Sends one call to the provider at `endpoint` as `options` say and returns the provider's result
// value unchanged. A call that counts as forwarded (see Route) is logged ("   ✓ Forwarded
// successfully in {ms}ms", "   ✓ Forwarded (ZRQN) in {ms}ms" over the secure channel) and
// recorded in the living graph (from "neural-api" to the endpoint's graph name, whole
// milliseconds × 1000 as microseconds, timed from the start of the forward); an answer over the
// binary RPC, and any other call, is neither.
boost::asio::awaitable<ForwardResult> forward_call(const NeuralRouter& router,
                                                   types::TransportEndpoint endpoint,
                                                   std::string method, boost::json::value params,
                                                   ForwardOptions options);

// forward_call by transport, bounded by the router's request_timeout, in the Forward texts.
boost::asio::awaitable<ForwardResult> forward_by_transport(const NeuralRouter& router,
                                                           types::TransportEndpoint endpoint,
                                                           std::string method,
                                                           boost::json::value params);

// forward_call over the router's pool, bounded by `timeout`, in the Request texts; `kavrel`
// selects connections that open with the kavrel connection signal. The result is relayed.
// `params` are written into the request before this returns, and not read after; `endpoint` and
// `method` are read until the forward ends, so they must outlive the awaited forward (no copy of
// them is made).
boost::asio::awaitable<RelayResult> forward_pooled_jsonrpc(
    const NeuralRouter& router, const types::TransportEndpoint& endpoint, const std::string& method,
    const boost::json::value& params, std::chrono::nanoseconds timeout, bool kavrel);

// "Forward to {endpoint} timed out after {request_timeout}ms (method: {method})"
ForwardError forward_timeout_error(const types::TransportEndpoint& endpoint,
                                   const NeuralRouter& router, std::string_view method);
// "Request to {endpoint} timed out after {timeout}ms"
ForwardError request_timeout_error(const types::TransportEndpoint& endpoint,
                                   std::chrono::nanoseconds timeout);
// "Failed to forward {method} to {endpoint} (timeout {timeout}ms)" with `cause` beneath, and
// ": {reason}" after it when `cause` is a listener refused for who it is.
ForwardError forward_failure_error(std::string_view method,
                                   const types::TransportEndpoint& endpoint,
                                   std::chrono::nanoseconds timeout, base::ErrorChain cause);
// "Empty JSON-RPC response from {endpoint}" (core::ipc::empty_response_error), marked as an empty
// answer.
ForwardError empty_response_error(const types::TransportEndpoint& endpoint);

}  // namespace halvex::neural_router
