#include "graph/neural_executor/node_rpc.hpp"

#include "base/debug_form.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/ipc/connection.hpp"
#include "core/ipc/delivery.hpp"
#include "core/ipc/provider_call.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "core/secure_channel/zrqn_config.hpp"
#include "host/neural_api_socket.hpp"
#include "routing/neural_router/forwarding.hpp"
#include "types/endpoint.hpp"

#include <boost/system/errc.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <utility>
#include <variant>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;
namespace secure = core::secure_channel;
using core::ipc::IpcError;

std::shared_ptr<spdlog::logger> node_rpc_logger() {
  return base::module_logger(base::log_targets::kNeuralExecutorNodeImpls);
}

types::TransportEndpoint endpoint_of(const std::string& socket_path, NodePeer peer) {
  return host::executor_endpoint(socket_path, peer == NodePeer::kOwnServer);
}

enum class NodeChannel { Plain, Secure };

// The secure channel is for family-scoped sockets of a configured family; without a security
// provider the call goes plain unless zrqn is enforced, and then it is not made at all.
base::Result<NodeChannel> choose_node_channel(const std::string& socket_path) {
  if (!secure::is_family_scoped_socket(socket_path)) return NodeChannel::Plain;
  if (!secure::family_id_configured()) {
    node_rpc_logger()->debug("   🔓 Dev mode — skipping ZRQN for {}", socket_path);
    return NodeChannel::Plain;
  }
  if (!secure::resolve_security_provider_socket()) {
    if (secure::zrqn_enforced()) {
      return base::ErrorChain::because(
          fmt::format("ZRQN enforced but security provider unavailable for {}", socket_path));
    }
    return NodeChannel::Plain;
  }
  return NodeChannel::Secure;
}

boost::json::value reply_object(types::JsonRpcResponse response) {
  return response.to_json_value();
}

// What the secure attempt ended with: a reply (an error reply too), or a failure.
struct SecureOutcome {
  std::optional<boost::json::value> reply;
  std::optional<IpcError> failure;
};

// The atomic client reports the peer's error reply and a reply without a result as failures;
// here both are replies, returned in the shape of a plain one, since the peer has seen the
// request and a second send could make it act twice.
SecureOutcome secure_outcome(secure::CallResult answered, const boost::json::value& id) {
  types::JsonRpcResponse response;
  response.id = id;
  if (answered) {
    response.result = std::move(*answered);
    return {reply_object(std::move(response)), std::nullopt};
  }
  IpcError error = std::move(answered).error();
  if (auto* rpc_error = std::get_if<IpcError::JsonRpcError>(&error.detail)) {
    response.error =
        types::JsonRpcError{rpc_error->code, std::move(rpc_error->message), std::nullopt};
    return {reply_object(std::move(response)), std::nullopt};
  }
  if (const auto* missing = std::get_if<IpcError::MissingResult>(&error.detail)) {
    // A null result is a result, as on the plain path; a reply with neither member is judged by
    // the caller (empty_reply_failure).
    if (missing->null_result) response.result = boost::json::value(nullptr);
    return {reply_object(std::move(response)), std::nullopt};
  }
  return {std::nullopt, std::move(error)};
}

asio::awaitable<SecureOutcome> secure_attempt(const std::string& socket_path, NodePeer peer,
                                              const types::JsonRpcRequest& request,
                                              std::chrono::nanoseconds limit) {
  node_rpc_logger()->debug("   🔒 Executor ZRQN: handshake for {}", socket_path);
  const auto client =
      secure::AtomicClient::from_endpoint(endpoint_of(socket_path, peer)).with_timeout(limit);
  boost::json::value params = request.params.value_or(boost::json::value());
  auto answered =
      co_await client.call_secure(std::string(request.method.view()), std::move(params));
  co_return secure_outcome(std::move(answered), request.id.value_or(boost::json::value()));
}

// The plain exchange: connection signal, request line, one reply line (at most 16 MiB), on a
// connection of its own, within `limit`.
asio::awaitable<base::Result<boost::json::value>> plain_exchange(std::string socket_path,
                                                                 NodePeer peer,
                                                                 types::JsonRpcRequest request,
                                                                 std::chrono::nanoseconds limit) {
  const types::TransportEndpoint endpoint = endpoint_of(socket_path, peer);
  const std::string target = endpoint.to_uri();
  const core::ipc::LineCallLog log_lines = core::ipc::ipc_line_log(true);
  auto text = core::ipc::line_call_request(request, log_lines);
  if (!text) co_return std::move(text.error());
  core::ipc::ProviderCall call{
      .endpoint = endpoint, .request = *text, .signal = true, .pool = nullptr, .deadline = limit};
  auto outcome = co_await core::ipc::call_provider(std::move(call));  // g++12 temps
  using Step = core::ipc::ExchangeFailure::Step;
  if (!outcome && outcome.error().step == Step::Connect) {
    co_return std::move(outcome).error().error.context(
        fmt::format("Failed to connect to {}", target));
  }
  if (!outcome && outcome.error().step == Step::TimedOut) {
    co_return base::ErrorChain::from_io(
        make_error_code(boost::system::errc::timed_out),
        fmt::format("No response from {} within {}", target, base::debug_duration(limit)));
  }
  auto line = core::ipc::line_call_reply(std::move(outcome), log_lines);
  if (!line) co_return std::move(line.error());
  co_return core::ipc::reply_value(*line);
}

}  // namespace

asio::awaitable<base::Result<boost::json::value>> call_node_rpc(std::string socket_path,
                                                                types::JsonRpcRequest request,
                                                                NodePeer peer,
                                                                std::chrono::nanoseconds limit) {
  // Both channels send this copy, read back from the request's JSON form, so that what goes out
  // is exactly what the JSON form says.
  auto copied = types::JsonRpcRequest::deserialize_from_value(request.to_json_value());
  if (!copied) {
    co_return base::ErrorChain::from_json(copied.error().message)
        .context("Invalid JSON-RPC request");
  }
  types::JsonRpcRequest sent = std::move(*copied);

  auto channel = choose_node_channel(socket_path);
  if (!channel) co_return std::move(channel.error());

  if (*channel == NodeChannel::Secure) {
    SecureOutcome secured = co_await secure_attempt(socket_path, peer, sent, limit);
    if (secured.reply) co_return std::move(*secured.reply);
    const IpcError& failure = *secured.failure;
    // A request that may have reached the peer is never sent again, and under enforcement
    // nothing goes in the clear at all.
    if (secure::zrqn_enforced() || !core::ipc::failed_before_delivery(failure)) {
      co_return neural_router::ipc_error_chain(failure);
    }
    node_rpc_logger()->warn("   ⚠️ Executor ZRQN failed for {}, falling back to raw: {}",
                            socket_path, failure.message());
  }

  auto response = co_await plain_exchange(socket_path, peer, std::move(sent), limit);
  if (!response) {
    co_return std::move(response.error()).context(fmt::format("JSON-RPC to {}", socket_path));
  }
  co_return std::move(*response);
}

std::optional<base::ErrorChain> empty_reply_failure(const boost::json::value& reply,
                                                    const std::string& socket_path) {
  const auto* members = reply.if_object();
  if (members != nullptr && (members->contains("result") || members->contains("error"))) {
    return std::nullopt;
  }
  return core::ipc::empty_response_error(types::TransportEndpoint(types::UnixSocket{socket_path}));
}

}  // namespace halvex::neural_executor
