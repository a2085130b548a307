#include "routing/neural_router/forwarding.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/connection_pool.hpp"
#include "core/ipc/delivery.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "core/secure_channel/zrqn_config.hpp"
#include "routing/neural_router/living_graph_link.hpp"
#include "routing/neural_router/provider_liveness.hpp"
#include "routing/neural_router/router.hpp"
#include "types/jsonrpc.hpp"
#include "vantle_sdk/tarpc_client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>
#include <variant>

namespace halvex::neural_router {
namespace {

namespace asio = boost::asio;
namespace secure = core::secure_channel;
using core::ipc::IpcError;
using std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> forwarding_logger() {
  return base::module_logger(base::log_targets::kNeuralRouterForwarding);
}

std::uint64_t whole_millis(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

std::uint64_t elapsed_millis(steady_clock::time_point start) {
  return whole_millis(steady_clock::now() - start);
}

// IpcError holds the provider's code in 32 bits; a far-out code is clamped, not wrapped.
std::int32_t narrow_code(std::int64_t code) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(code, kMin, kMax));
}

std::string forward_timeout_text(const types::TransportEndpoint& endpoint,
                                 std::chrono::nanoseconds limit, std::string_view method) {
  return fmt::format("Forward to {} timed out after {}ms (method: {})", endpoint,
                     whole_millis(limit), method);
}

// The forward's words, and after them why the provider's listener was refused when it was
// refused for who it is: nothing else would tell the caller that the provider it asked for is
// another user's socket, or this gate's own, and no time limit was ever reached.
std::string with_refusal(std::string words, const base::ErrorChain& cause) {
  if (auto reason = core::ipc::refused_listener_reason(cause)) {
    words.append(": ");
    words.append(*reason);
  }
  return words;
}

// A forward that ended without a result, before it is put in the forward's words.
struct RouteFailure {
  // Reported as it is: the provider's error answer, or a refusal to send in the clear.
  std::optional<ForwardError> as_is;
  // Otherwise what failed beneath the forward's words, and whether the provider answered with
  // no result.
  base::ErrorChain cause;
  bool empty_answer = false;
  // A response arrived, which the pooled route counts as forwarded.
  bool counted = false;
};

// How an answer came.
enum class Via { BinaryRpc, Secure, Plain };

struct RouteAnswer {
  json::Relayed result;
  Via via = Via::Plain;
};

using RouteResult = boost::system::result<RouteAnswer, RouteFailure>;

RouteFailure as_is(ForwardError error, bool counted = false) {
  RouteFailure failure;
  failure.as_is = std::move(error);
  failure.counted = counted;
  return failure;
}

ForwardError in_words(RouteFailure failure, const ForwardOptions& options, std::string_view method,
                      const types::TransportEndpoint& endpoint) {
  if (failure.as_is) return std::move(*failure.as_is);
  if (options.texts == ForwardOptions::Texts::Request) {
    if (failure.empty_answer) return empty_response_error(endpoint);
    return forward_failure_error(method, endpoint, options.timeout, std::move(failure.cause));
  }
  std::string words =
      with_refusal(fmt::format("Failed to forward {} to {}", method, endpoint), failure.cause);
  ForwardError failed = std::move(failure.cause).context(std::move(words));
  failed.empty_answer = failure.empty_answer;
  return failed;
}

ForwardError timed_out(const ForwardOptions& options, std::string_view method,
                       const types::TransportEndpoint& endpoint) {
  if (options.texts == ForwardOptions::Texts::Request) {
    return request_timeout_error(endpoint, options.timeout);
  }
  return ForwardError::because(forward_timeout_text(endpoint, options.timeout, method));
}

// Written just before the plain JSON-RPC attempt.
void log_forwarding(spdlog::logger& log, const ForwardOptions& options, std::string_view method,
                    const types::TransportEndpoint& endpoint) {
  if (!log.should_log(spdlog::level::debug)) return;
  if (options.texts == ForwardOptions::Texts::Request) {
    log.debug("   → Forwarding via JSON-RPC{} (timeout {}ms): {} to {}",
              options.kavrel ? "+kavrel" : "", whole_millis(options.timeout), method, endpoint);
  } else {
    log.debug("   → Forwarding via JSON-RPC: {} to {}", method, endpoint);
  }
}

// Whether the binary RPC is tried first. IPC_PROTOCOL=tarpc asks for it outright; the JSON-RPC
// settings rule it out; otherwise (prefer-tarpc, or nothing asked) the living graph decides: a
// target it knows to have been moved to the binary RPC gets it. Only Unix sockets offer it, and
// the node is only the sign: the binary-RPC socket itself is found beside the endpoint's path.
bool binary_rpc_first(const NeuralRouter& router, const types::TransportEndpoint& endpoint,
                      const std::optional<std::string>& graph_name) {
  if (!std::holds_alternative<types::UnixSocket>(endpoint.address)) return false;
  const auto& protocol = router.ipc_protocol();
  if (protocol == host::IpcProtocol::Tarpc) return true;
  if (protocol == host::IpcProtocol::JsonRpc || protocol == host::IpcProtocol::PreferJsonRpc) {
    return false;
  }
  const auto& graph = router.living_graph();
  return graph != nullptr && graph_name && graph->speaks_binary_rpc(*graph_name);
}

// A successful JSON-RPC forward as a request on the connection from the Neural API to the
// target, when the router has a living graph and the target a name in it. The graph keeps only
// connections someone registered; for any other target this changes nothing.
void record_forward(const NeuralRouter& router, const std::optional<std::string>& graph_name,
                    std::uint64_t elapsed_ms) {
  const auto& graph = router.living_graph();
  if (graph == nullptr || !graph_name) return;
  graph->record_request(kNeuralApiGraphName, *graph_name, elapsed_ms * 1000, true);
}

// How the secure-channel decision ended.
enum class Channel { Plain, Secure };

// The secure-channel decision for one forward; an error when zrqn is enforced and the security
// provider cannot be found (no call is made then).
boost::system::result<Channel, ForwardError> choose_channel(
    const types::TransportEndpoint& endpoint) {
  const auto* unix_socket = std::get_if<types::UnixSocket>(&endpoint.address);
  if (unix_socket == nullptr || !secure::is_family_scoped_socket(unix_socket->path)) {
    return Channel::Plain;
  }
  const auto log = forwarding_logger();
  const std::string shown_path = base::utf8_lossy(unix_socket->path);
  if (!secure::family_id_configured()) {
    log->debug("   🔓 Development mode — skipping ZRQN for {}", shown_path);
    return Channel::Plain;
  }
  if (!secure::resolve_security_provider_socket()) {
    if (secure::zrqn_enforced()) {
      std::string text = fmt::format(
          "   ⚠️ ZRQN enforced but security provider unavailable for family-scoped socket: {}",
          shown_path);
      log->warn("{}", text);
      return ForwardError::because(std::move(text));
    }
    log->debug("   ⚠️ ZRQN: security provider unavailable, proceeding without handshake to {}",
               shown_path);
    return Channel::Plain;
  }
  // The provider's socket only shows that it is reachable; the secure call finds it itself.
  log->debug("   🔒 ZRQN: performing client handshake for {}", shown_path);
  return Channel::Secure;
}

// A failed atomic-client attempt: the provider's own error answer passes through unchanged.
RouteFailure attempt_failure(const IpcError& error) {
  if (const auto* answered = std::get_if<IpcError::JsonRpcError>(&error.detail)) {
    return as_is(ForwardError::from_provider(*answered));
  }
  RouteFailure failure;
  failure.cause = ipc_error_chain(error);
  failure.empty_answer = std::holds_alternative<IpcError::MissingResult>(error.detail);
  return failure;
}

// What every stage of one forward reads; it lives in the forward's own frame.
struct Forward {
  const NeuralRouter& router;
  const types::TransportEndpoint& endpoint;
  const std::string& method;
  const ForwardOptions& options;
  std::shared_ptr<spdlog::logger> log;
  std::optional<std::string> graph_name;
};

// The decision chain of a forward by transport: binary RPC when asked for, then the secure
// channel or the plain call. The forward's deadline is the only limit: a second timer of the same
// length inside the client would race it, and on a multi-threaded loop the transport's own
// time-out text could win and reach the caller as a failed forward instead of a timed-out one.
asio::awaitable<RouteResult> by_transport(const Forward& forward, boost::json::value params) {
  const types::TransportEndpoint& endpoint = forward.endpoint;
  const std::string& method = forward.method;
  const auto& log = forward.log;
  if (binary_rpc_first(forward.router, endpoint, forward.graph_name)) {
    std::string socket_path = std::get<types::UnixSocket>(endpoint.address).path;
    std::string binary_method = method;
    boost::json::value binary_params = params;
    auto answered = co_await vantle_sdk::forward_via_tarpc(
        std::move(socket_path), std::move(binary_method), std::move(binary_params));
    if (answered) co_return RouteAnswer{json::Relayed(std::move(*answered)), Via::BinaryRpc};
    // The vantle may have acted on a request of which it got any byte: sent again over JSON-RPC,
    // it would run twice.
    if (!core::ipc::failed_before_delivery(answered.error())) {
      RouteFailure failure;
      failure.cause = std::move(answered.error());
      co_return failure;
    }
    log->debug("tarpc forwarding failed for {}, falling back to JSON-RPC: {}", endpoint,
               answered.error().full());
  }

  auto channel = choose_channel(endpoint);
  if (!channel) co_return as_is(std::move(channel).error());

  const auto client =
      secure::AtomicClient::from_endpoint(endpoint).with_timeout(std::chrono::nanoseconds::max());
  const BeforePlainAttempt before_plain = [&](const IpcError* secure_failure) {
    if (secure_failure != nullptr) {
      log->warn("   ⚠️ ZRQN handshake failed for {}, falling back to raw JSON-RPC: {}",
                base::utf8_lossy(client.socket_path), secure_failure->message());
    }
    log_forwarding(*log, forward.options, method, endpoint);
  };
  // g++12 temps
  std::string call_method = method;
  auto answered = co_await call_secure_then_plain(client, std::move(call_method), std::move(params),
                                                  *channel == Channel::Secure, before_plain);
  if (!answered) co_return attempt_failure(answered.error());
  co_return RouteAnswer{json::Relayed(std::move(answered->result)),
                        answered->via == Delivery::Secure ? Via::Secure : Via::Plain};
}

// The request line of a pooled forward: plain JSON-RPC with id 1.
base::Result<std::string> pooled_line(std::string_view method, const boost::json::value& params) {
  return core::ipc::serialize_request(method, params, boost::json::value(1));
}

// What a forward sends: the params, for a route that makes its own request of them, or the line
// of a pooled forward written before it started (from params nobody had to copy for it).
using Payload = std::variant<boost::json::value, base::Result<std::string>>;

// What the provider's response to a pooled forward makes of the route. A plain function, so
// that the forward's frame holds none of it.
RouteResult pooled_route(base::Result<core::ipc::PooledResponse> response,
                         const types::TransportEndpoint& endpoint) {
  if (!response) {
    RouteFailure failure;
    failure.cause = std::move(response).error();
    return failure;
  }
  if (response->error) {
    return as_is(ForwardError::from_provider(
                     IpcError::JsonRpcError{endpoint.to_uri(), narrow_code(response->error->code),
                                            std::move(response->error->message)}),
                 true);
  }
  if (!response->result || response->result->is_null()) {
    RouteFailure failure;
    failure.cause =
        base::ErrorChain::because(IpcError(IpcError::MissingResult{endpoint.to_uri()}).message());
    failure.empty_answer = true;
    failure.counted = true;
    return failure;
  }
  return RouteAnswer{std::move(*response->result), Via::Plain};
}

// The living graph's name of the forward's target, where the router has a living graph.
std::optional<std::string> graph_name_of(const NeuralRouter& router,
                                         const types::TransportEndpoint& endpoint) {
  if (router.living_graph() == nullptr) return std::nullopt;
  return types::endpoint_graph_name(endpoint);
}

// The end of a forward begun at `start`: the line and the record of a call that counts, then the
// outcome, in the forward's words, left at `out`. A plain function, so that the forward's frame
// holds none of it.
void finish_forward(spdlog::logger& log, const NeuralRouter& router,
                    const types::TransportEndpoint& endpoint, const std::string& method,
                    const ForwardOptions& options, const std::optional<std::string>& graph_name,
                    RouteResult routed, steady_clock::time_point start,
                    std::optional<RelayResult>& out) {
  // Answers over the binary RPC are neither timed, logged nor recorded here.
  const bool counted = routed ? routed->via != Via::BinaryRpc : routed.error().counted;
  if (counted) {
    // Timed from the start of the forward, so a binary-RPC attempt fallen back from counts too.
    const std::uint64_t elapsed_ms = elapsed_millis(start);
    if (routed && routed->via == Via::Secure) {
      log.debug("   ✓ Forwarded (ZRQN) in {}ms", elapsed_ms);
    } else {
      log.debug("   ✓ Forwarded successfully in {}ms", elapsed_ms);
    }
    record_forward(router, graph_name, elapsed_ms);
  }
  if (!routed) {
    // A socket file left by a vantle that is gone, or another user's: every choice from now on
    // passes it over, as it passes over a socket whose file is gone.
    if (socket_counts_gone_after(endpoint, routed.error().cause)) note_refusing_socket(endpoint);
    out.emplace(in_words(std::move(routed).error(), options, method, endpoint));
  } else {
    out.emplace(std::move(routed->result));
  }
}

// A pooled call begun: the exchange under way on the router's pool, which lives as long as the
// router that the forward holds; copying the pool's pointer would change one count on every loop
// on every call.
struct PooledCall {
  asio::awaitable<base::Result<core::ipc::PooledResponse>> calling;
};

// The end of a pooled forward, from the provider's response.
void finish_pooled(spdlog::logger& log, const NeuralRouter& router,
                   const types::TransportEndpoint& endpoint, const std::string& method,
                   const ForwardOptions& options, base::Result<core::ipc::PooledResponse> response,
                   steady_clock::time_point start, std::optional<RelayResult>& out) {
  finish_forward(log, router, endpoint, method, options, graph_name_of(router, endpoint),
                 pooled_route(std::move(response), endpoint), start, out);
}

// The start of a pooled forward: its line in the log, then its request line and the pool's call
// with it. A request that cannot be written ends the forward here, at `out`.
std::optional<PooledCall> begin_pooled(spdlog::logger& log, const NeuralRouter& router,
                                       const types::TransportEndpoint& endpoint,
                                       const std::string& method, const ForwardOptions& options,
                                       Payload& payload, steady_clock::time_point start,
                                       base::FrameDeadline* deadline,
                                       std::optional<RelayResult>& out) {
  log_forwarding(log, options, method, endpoint);
  auto* params = std::get_if<boost::json::value>(&payload);
  base::Result<std::string> line = params != nullptr
                                       ? pooled_line(method, *params)
                                       : std::move(std::get<base::Result<std::string>>(payload));
  if (!line) {
    finish_pooled(log, router, endpoint, method, options, std::move(line).error(), start, out);
    return std::nullopt;
  }
  core::ipc::ConnectionPool& pool = *router.connection_pool();
  return PooledCall{deadline != nullptr
                        ? pool.call(endpoint, std::move(*line), options.kavrel, *deadline)
                        : pool.call(endpoint, std::move(*line), options.kavrel)};
}

// A pooled forward: plain JSON-RPC with id 1 on a connection of the router's pool, its result as
// text where it can be passed on as it stands. It awaits the pool in this frame, with none of its
// own; what comes before and after the wait is done in plain functions, so that the frame, one
// for every forward, holds only what crosses it. `deadline`, when there is one, bounds the pool's
// exchange, which it cuts off when it passes.
asio::awaitable<void> forward_pooled(const NeuralRouter& router,
                                     const types::TransportEndpoint& endpoint,
                                     const std::string& method, Payload& payload,
                                     ForwardOptions options, base::FrameDeadline* deadline,
                                     std::optional<RelayResult>& out) {
  const auto start = steady_clock::now();
  const auto log = forwarding_logger();
  auto begun = begin_pooled(*log, router, endpoint, method, options, payload, start, deadline, out);
  if (!begun) co_return;
  finish_pooled(*log, router, endpoint, method, options, co_await std::move(begun->calling), start,
                out);
}

// A forward by transport (binary RPC, secure channel or plain call).
asio::awaitable<void> forward_by_route(const NeuralRouter& router,
                                       const types::TransportEndpoint& endpoint,
                                       const std::string& method, boost::json::value params,
                                       ForwardOptions options, std::optional<RelayResult>& out) {
  const auto start = steady_clock::now();
  const Forward forward{
      router, endpoint, method, options, forwarding_logger(), graph_name_of(router, endpoint)};
  auto routing = by_transport(forward, std::move(params));  // g++12 temps
  finish_forward(*forward.log, router, endpoint, method, options, forward.graph_name,
                 co_await std::move(routing), start, out);
}

}  // namespace

base::ErrorChain ipc_error_chain(const IpcError& error) {
  if (const auto* failed = std::get_if<IpcError::ConnectionFailed>(&error.detail)) {
    return failed->source.context(fmt::format("connection failed to {}", failed->vantle));
  }
  return base::ErrorChain::because(error.message());
}

ForwardError ForwardError::because(std::string message) {
  return ForwardError(base::ErrorChain::because(std::move(message)));
}

ForwardError ForwardError::from_provider(core::ipc::IpcError::JsonRpcError error) {
  ForwardError forward(base::ErrorChain::because(IpcError(error).message())
                           .with_rpc_error(error.code, error.message));
  forward.provider_error = std::move(error);
  return forward;
}

void throw_exception_from_error(const ForwardError& error, const boost::source_location&) {
  throw std::runtime_error(error.full());
}

ForwardError forward_timeout_error(const types::TransportEndpoint& endpoint,
                                   const NeuralRouter& router, std::string_view method) {
  return ForwardError::because(forward_timeout_text(endpoint, router.request_timeout(), method));
}

ForwardError request_timeout_error(const types::TransportEndpoint& endpoint,
                                   std::chrono::nanoseconds timeout) {
  return ForwardError::because(
      fmt::format("Request to {} timed out after {}ms", endpoint, whole_millis(timeout)));
}

ForwardError forward_failure_error(std::string_view method,
                                   const types::TransportEndpoint& endpoint,
                                   std::chrono::nanoseconds timeout, base::ErrorChain cause) {
  std::string words = with_refusal(fmt::format("Failed to forward {} to {} (timeout {}ms)", method,
                                               endpoint, whole_millis(timeout)),
                                   cause);
  return std::move(cause).context(std::move(words));
}

ForwardError empty_response_error(const types::TransportEndpoint& endpoint) {
  ForwardError error(core::ipc::empty_response_error(endpoint));
  error.empty_answer = true;
  return error;
}

asio::awaitable<ChannelResult> call_secure_then_plain(const secure::AtomicClient& client,
                                                      std::string method, boost::json::value params,
                                                      bool secure,
                                                      const BeforePlainAttempt& before_plain) {
  const IpcError* secure_failure = nullptr;
  std::optional<IpcError> failed;
  if (secure) {
    // Each attempt gets its own copy of the params, so that the fallback can resend them.
    std::string secure_method = method;
    boost::json::value secure_params = params;
    auto answered = co_await client.call_secure(std::move(secure_method), std::move(secure_params));
    if (answered) co_return DeliveredAnswer{std::move(*answered), Delivery::Secure};
    if (secure::zrqn_enforced() || !core::ipc::failed_before_delivery(answered.error())) {
      co_return std::move(answered.error());
    }
    failed = std::move(answered.error());
    secure_failure = &*failed;
  }
  if (before_plain) before_plain(secure_failure);
  auto answered = co_await client.call(std::move(method), std::move(params));
  if (!answered) co_return std::move(answered.error());
  co_return DeliveredAnswer{std::move(*answered), Delivery::Plain};
}

namespace {

// A pooled forward under its deadline, which lives in this frame: no task is spawned for it, and
// on a loop of the runtime the loop's watchdog keeps it. When it passes, the pool's exchange is
// cut off (its connection closed) and ends at once; whatever the forward left then, the caller
// reads the deadline's outcome. The forward's waits are this call's own, so a cancellation of the
// caller reaches them as it would with no deadline.
asio::awaitable<RelayResult> relay_pooled(const NeuralRouter& router,
                                          const types::TransportEndpoint& endpoint,
                                          const std::string& method, Payload payload,
                                          ForwardOptions options,
                                          std::optional<steady_clock::time_point> at) {
  std::optional<RelayResult> outcome;
  // None for a negative limit, or one the clock cannot hold: the forward then runs unbounded.
  std::optional<base::FrameDeadline> deadline;
  if (at) deadline.emplace(co_await asio::this_coro::executor, *at);
  std::exception_ptr failure;
  try {
    // g++12 temps
    auto forwarding = forward_pooled(router, endpoint, method, payload, options,
                                     deadline ? &*deadline : nullptr, outcome);
    co_await std::move(forwarding);
  } catch (...) {
    // A forward cut off by its deadline may end by throwing: that is the deadline's outcome.
    failure = std::current_exception();
  }
  if (deadline && deadline->passed()) co_return timed_out(options, method, endpoint);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*outcome);
}

// The deadline waits for a forward it cancelled to end, so the forward may read this frame's
// payload and params and the caller's endpoint and method, which outlive the relay, and leave its
// outcome here.
asio::awaitable<RelayResult> relay_by_route(const NeuralRouter& router,
                                            const types::TransportEndpoint& endpoint,
                                            const std::string& method, boost::json::value params,
                                            ForwardOptions options) {
  std::optional<RelayResult> outcome;
  // g++12 temps
  auto forwarding = forward_by_route(router, endpoint, method, std::move(params), options, outcome);
  const bool in_time = co_await base::with_deadline(std::move(forwarding), options.timeout);
  if (!in_time) co_return timed_out(options, method, endpoint);
  co_return std::move(*outcome);
}

// A plain function: the relay it chooses is the caller's next frame, with none between. The
// endpoint and method are the caller's, who outlives the relay.
asio::awaitable<RelayResult> relay_call(const NeuralRouter& router,
                                        const types::TransportEndpoint& endpoint,
                                        const std::string& method, Payload payload,
                                        ForwardOptions options) {
  if (options.route != ForwardOptions::Route::Pooled) {
    return relay_by_route(router, endpoint, method,
                          std::get<boost::json::value>(std::move(payload)), options);
  }
  return relay_pooled(router, endpoint, method, std::move(payload), options,
                      base::deadline_after(options.timeout));
}

}  // namespace

asio::awaitable<ForwardResult> forward_call(const NeuralRouter& router,
                                            types::TransportEndpoint endpoint, std::string method,
                                            boost::json::value params, ForwardOptions options) {
  auto relaying = relay_call(router, endpoint, method, std::move(params),
                             options);  // g++12 temps
  auto answer = co_await std::move(relaying);
  if (!answer) co_return std::move(answer).error();
  co_return std::move(*answer).document();
}

asio::awaitable<ForwardResult> forward_by_transport(const NeuralRouter& router,
                                                    types::TransportEndpoint endpoint,
                                                    std::string method, boost::json::value params) {
  return forward_call(router, std::move(endpoint), std::move(method), std::move(params),
                      {.route = ForwardOptions::Route::ByTransport,
                       .texts = ForwardOptions::Texts::Forward,
                       .timeout = router.request_timeout()});
}

asio::awaitable<RelayResult> forward_pooled_jsonrpc(const NeuralRouter& router,
                                                    const types::TransportEndpoint& endpoint,
                                                    const std::string& method,
                                                    const boost::json::value& params,
                                                    std::chrono::nanoseconds timeout, bool kavrel) {
  // Written now, so that the forward holds neither the params nor a copy of them.
  Payload line = pooled_line(method, params);
  return relay_call(router, endpoint, method, std::move(line),
                    {.route = ForwardOptions::Route::Pooled,
                     .texts = ForwardOptions::Texts::Request,
                     .timeout = timeout,
                     .kavrel = kavrel});
}

}  // namespace halvex::neural_router
