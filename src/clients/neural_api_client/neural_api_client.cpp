#include "clients/neural_api_client/neural_api_client.hpp"

#include "base/asio/deadline.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/connection.hpp"
#include "core/secure_channel/secured_exchange.hpp"
#include "core/secure_channel/zrqn_config.hpp"
#include "host/env_settings.hpp"
#include "host/neural_api_socket.hpp"
#include "host/system_paths.hpp"
#include "types/endpoint.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/system/errc.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <utility>

namespace halvex::neural_api_client {
namespace {

namespace asio = boost::asio;
using base::ErrorChain;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The code of an error object as the client reports it; one that does not fit becomes -1.
std::int32_t rpc_code(std::int64_t code) {
  if (code < std::numeric_limits<std::int32_t>::min() ||
      code > std::numeric_limits<std::int32_t>::max()) {
    return -1;
  }
  return static_cast<std::int32_t>(code);
}

bool is_timed_out(const ErrorChain& error) {
  return error.io_error() == boost::system::errc::timed_out;
}

// Tries to connect as the client's settings say. A timed-out attempt ends the trying at once:
// a Neural API too busy to accept would only keep the caller waiting again.
asio::awaitable<boost::system::result<core::ipc::IpcStream, CallError>> connect(
    const NeuralApiClient& client) {
  types::TransportEndpoint endpoint = host::neural_api_endpoint(client.socket_path);
  const std::uint32_t attempts = std::max<std::uint32_t>(client.connect_attempts, 1);
  std::optional<ErrorChain> last_error;
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      asio::steady_timer pause(co_await asio::this_coro::executor, client.retry_delay);
      // Only cancellation ends the pause early, and then the next connect is cancelled too.
      co_await pause.async_wait(kAsTuple);
    }
    auto stream = co_await core::ipc::connect_with_timeout(client.connect_timeout, endpoint);
    if (stream) co_return std::move(*stream);
    if (is_timed_out(stream.error()))
      co_return CallError(ErrorChain::because("Connection timeout"));
    last_error = stream.error();
  }
  co_return CallError(ErrorChain::because(fmt::format("Failed to connect to Neural API at {} ({})",
                                                      base::utf8_lossy(client.socket_path.native()),
                                                      last_error->full())));
}

using ReplyResult = boost::system::result<types::JsonRpcResponse, CallError>;

constexpr std::string_view kSendFailed = "Failed to send JSON-RPC request";

// The request reached the Neural API and its reply could not be read: said so, with the cause,
// since the server may have acted on it.
CallError unread_reply(const ErrorChain& cause) {
  return CallError(ErrorChain::from_io(
      cause.io_error(),
      fmt::format("JSON-RPC request sent, but its response could not be read: {}", cause.full())));
}

// The plain exchange, as core::ipc's line call makes it, with the failures told as the client
// tells them. A reply that could not be read (past the reader's bound, cut short, not UTF-8) is
// told so in the first message, with its cause: the request did reach the Neural API, which may
// have acted on it.
asio::awaitable<ReplyResult> plain_call(core::ipc::IpcStream stream, types::JsonRpcRequest request,
                                        std::size_t max_bytes) {
  const core::ipc::LineCallLog log_lines = core::ipc::ipc_line_log(false);
  auto text = core::ipc::line_call_request(request, log_lines);
  if (!text) co_return CallError(std::move(text.error()).context(std::string(kSendFailed)));
  auto outcome = co_await core::ipc::exchange_line_on(stream, *text, false, false, max_bytes);
  stream.close();
  if (!outcome && outcome.error().step == core::ipc::ExchangeFailure::Step::Read) {
    co_return unread_reply(outcome.error().error);
  }
  auto reply = core::ipc::line_call_reply(std::move(outcome), log_lines);
  if (!reply) co_return CallError(std::move(reply.error()).context(std::string(kSendFailed)));
  auto response = core::ipc::line_call_response(*reply);
  if (!response) co_return CallError(std::move(response.error()).context(std::string(kSendFailed)));
  co_return std::move(*response);
}

// The exchange with a Neural API that enforces the secure channel: it takes nothing else, so the
// client speaks it too. Told as the plain exchange tells its failures.
asio::awaitable<ReplyResult> secured_call(core::ipc::IpcStream stream,
                                          types::JsonRpcRequest request,
                                          std::filesystem::path socket) {
  std::string line;
  request.serialize(line);
  line.push_back('\n');
  // g++12 temps
  auto exchanging = core::secure_channel::secured_line_call(stream, std::move(line),
                                                            base::utf8_lossy(socket.native()));
  auto reply = co_await std::move(exchanging);
  if (!reply && reply.error().step == core::ipc::ExchangeFailure::Step::Read) {
    co_return unread_reply(reply.error().error);
  }
  if (!reply) co_return CallError(std::move(reply.error().error).context(std::string(kSendFailed)));
  auto response = types::JsonRpcResponse::deserialize_str(*reply);
  if (!response) {
    co_return CallError(ErrorChain::because(response.error().message)
                            .context("Failed to parse JSON-RPC response")
                            .context(std::string(kSendFailed)));
  }
  co_return std::move(*response);
}

// Judges a response: an error object wins over any result; the id is not compared.
CallResult judge(types::JsonRpcResponse response) {
  if (response.error) {
    return CallError(NeuralApiClientError::RpcError{rpc_code(response.error->code),
                                                    std::move(response.error->message)});
  }
  if (!response.result) return CallError(ErrorChain::because("Response missing 'result' field"));
  return std::move(*response.result);
}

asio::awaitable<CallResult> call_with(NeuralApiClient client, base::SharedText method,
                                      boost::json::value params) {
  auto stream = co_await connect(client);
  if (!stream) co_return stream.error();

  auto request = types::JsonRpcRequest::make(std::move(method), std::move(params));
  // The limit counts from here, once connected. When it passes first the exchange is abandoned,
  // which closes the connection.
  auto exchanging =
      core::secure_channel::zrqn_enforced()
          ? secured_call(std::move(*stream), std::move(request), client.socket_path)
          : plain_call(std::move(*stream), std::move(request), client.max_response_bytes);
  auto bounded = base::with_deadline(std::move(exchanging), client.request_timeout);
  auto outcome = co_await std::move(bounded);
  if (!outcome) co_return CallError(ErrorChain::because("Request timeout"));
  auto response = std::move(*outcome);
  if (!response) co_return std::move(response.error());
  co_return judge(std::move(*response));
}

}  // namespace

std::string NeuralApiClientError::message() const {
  struct Visitor {
    std::string operator()(const ConnectionError& e) const {
      return fmt::format("Failed to connect to Neural API: {}", e.text);
    }
    std::string operator()(const RpcError& e) const {
      return fmt::format("JSON-RPC error {}: {}", e.code, e.message);
    }
    std::string operator()(const Timeout& e) const {
      return fmt::format("Request timeout after {}ms", e.milliseconds);
    }
    std::string operator()(const Io& e) const {
      return fmt::format("IO error: {}", e.error.message());
    }
    std::string operator()(const Serialization& e) const {
      return fmt::format("Serialization error: {}", e.error.message);
    }
    std::string operator()(const NotFound& e) const {
      return fmt::format("Neural API not found at {}", base::utf8_lossy(e.path.native()));
    }
  };
  return std::visit(Visitor{}, detail);
}

base::DebugForm NeuralApiClientError::debug_form() const {
  using base::DebugForm;
  struct Visitor {
    DebugForm operator()(const ConnectionError& e) const {
      return DebugForm::tuple("ConnectionError", e.text);
    }
    DebugForm operator()(const RpcError& e) const {
      return DebugForm::named("RpcError", {{"code", e.code}, {"message", e.message}});
    }
    DebugForm operator()(const Timeout& e) const {
      return DebugForm::tuple("Timeout", e.milliseconds);
    }
    DebugForm operator()(const Io& e) const { return DebugForm::tuple("Io", e.error); }
    DebugForm operator()(const Serialization& e) const {
      return DebugForm::tuple("Serialization", e.error.message);
    }
    DebugForm operator()(const NotFound& e) const { return DebugForm::tuple("NotFound", e.path); }
  };
  return std::visit(Visitor{}, detail);
}

std::optional<NeuralApiClientError::RpcError> CallError::rpc_error() const {
  if (!client_error_) return std::nullopt;
  const auto* rpc = std::get_if<NeuralApiClientError::RpcError>(&client_error_->detail);
  if (!rpc) return std::nullopt;
  return *rpc;
}

void throw_exception_from_error(const CallError& error, const boost::source_location&) {
  throw std::runtime_error(error.chain().full());
}

NeuralApiClient NeuralApiClient::make(std::filesystem::path socket_path) {
  NeuralApiClient client;
  client.socket_path = std::move(socket_path);
  return client;
}

std::filesystem::path NeuralApiClient::discover(std::string_view family_id) {
  const std::string name = "neural-api-" + std::string(family_id);
  if (auto paths = host::SystemPaths::from_env()) return paths->runtime_dir / (name + ".sock");
  std::string variable = name;
  for (char& c : variable)
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  variable += "_SOCKET";
  if (auto path = host::env_text(variable)) return *path;
  if (auto dir = host::env_text("HALVEX_SOCKET_DIR"))
    return std::filesystem::path(*dir) / (name + ".sock");
  return std::filesystem::path("/run/vellix") / (name + ".sock");
}

asio::awaitable<CallResult> NeuralApiClient::call(base::SharedText method,
                                                  boost::json::value params) const {
  return call_with(*this, std::move(method), std::move(params));
}

asio::awaitable<CallResult> NeuralApiClient::route_to_vantle(std::string capability,
                                                             std::string method,
                                                             boost::json::value params) const {
  boost::json::object routed;
  routed.emplace("capability", std::move(capability));
  routed.emplace("method", std::move(method));
  routed.emplace("params", std::move(params));
  return call("neural_api.route_to_vantle", boost::json::value(std::move(routed)));
}

}  // namespace halvex::neural_api_client
