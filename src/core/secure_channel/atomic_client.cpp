/*
 * Turns a method name and its params into one JSON-RPC exchange with an endpoint, and the outcome
 * into a value or a typed error. The factories all end in from_endpoint, which keeps socket_path
 * in step with the endpoint. A call hands its transport function to run_call, which builds the
 * request, holds the send to the client's limit and sorts what came back. Calls do not change the
 * client.
 */
#include "core/secure_channel/atomic_client.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/secure_channel/internal/atomic_transport.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <limits>
#include <utility>

namespace halvex::core::secure_channel {
namespace {

namespace asio = boost::asio;

std::string path_of(const types::TransportEndpoint& endpoint) {
  if (const auto* unix_socket = std::get_if<types::UnixSocket>(&endpoint.address)) {
    return unix_socket->path;
  }
  return {};
}

// The JSON-RPC error's code as IpcError holds it: codes beyond 32 bits are clamped to the
// nearest representable value, so a far-out code still reads as far out, not as a wrapped one.
std::int32_t narrow_code(std::int64_t code) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // 3000000000 becomes 2147483647 here, where the cast alone would wrap it to -1294967296.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(code, kMin, kMax));
}

}  // namespace

AtomicClient AtomicClient::unix(std::string path) {
  return from_endpoint(types::UnixSocket{std::move(path)});
}

AtomicClient AtomicClient::tcp(std::string host, std::uint16_t port) {
  return from_endpoint(types::TcpSocket{base::SharedText(std::move(host)), port});
}

AtomicClient AtomicClient::http(std::string host, std::uint16_t port) {
  return from_endpoint(types::HttpJsonRpc{base::SharedText(std::move(host)), port});
}

AtomicClient AtomicClient::from_endpoint(types::TransportEndpoint endpoint) {
  AtomicClient client;
  // The path has to be read before the next line moves the endpoint away.
  client.socket_path = path_of(endpoint);
  client.endpoint = std::move(endpoint);
  return client;
}

AtomicClient AtomicClient::with_timeout(std::chrono::nanoseconds limit) const& {
  AtomicClient copy = *this;
  copy.timeout = limit;
  return copy;
}

AtomicClient AtomicClient::with_timeout(std::chrono::nanoseconds limit) && {
  timeout = limit;
  // A temporary client is reused instead of copied. The return is by value, so the result does not
  // refer to the temporary.
  return std::move(*this);
}

asio::awaitable<CallResult> AtomicClient::call(std::string method,
                                               boost::json::value params) const {
  const auto log = base::module_logger(base::log_targets::kAtomicClient);
  // The test spares the building of the endpoint's text when debug lines are off.
  if (log->should_log(spdlog::level::debug)) {
    log->debug("Calling method '{}' on {}", method, endpoint.to_uri());
  }
  co_return co_await detail::run_call(*this, std::move(method), std::move(params),
                                      &atomic_transport_send,
                                      detail::JsonFailures::AsSerialization);
}

namespace detail {

// The client is held by reference across the wait, so the caller must keep it alive until the call
// has finished.
asio::awaitable<CallResult> run_call(const AtomicClient& client, std::string method,
                                     boost::json::value params, TransportSend send,
                                     JsonFailures json_failures) {
  auto request =
      types::JsonRpcRequest::make(base::SharedText(std::move(method)), std::move(params));
  std::string vantle = client.endpoint.to_uri();
  // The transport takes over its endpoint, so it gets a copy and the client can be used again.
  types::TransportEndpoint endpoint = client.endpoint;

  auto outcome =
      co_await base::with_deadline(send(std::move(endpoint), std::move(request)), client.timeout);
  // An empty outcome means that the limit passed; a transport failure arrives inside the outcome
  // and is sorted below.
  if (!outcome) co_return ipc::IpcError::timed_out(vantle, client.timeout);
  base::Result<types::JsonRpcResponse> sent = std::move(*outcome);

  if (!sent) {
    base::ErrorChain error = sent.error();
    // Both conditions are needed: under AsConnectionFailed a JSON failure falls through to the
    // general transport error.
    if (json_failures == JsonFailures::AsSerialization && error.json_error()) {
      co_return ipc::IpcError::Serialization{json::ReadError::because(*error.json_error())};
    }
    co_return ipc::IpcError::ConnectionFailed{std::move(vantle), std::move(error)};
  }
  auto& response = *sent;
  // Looked at before the result, so a response that carries both counts as an error.
  if (response.error) {
    co_return ipc::IpcError::JsonRpcError{std::move(vantle), narrow_code(response.error->code),
                                          std::move(response.error->message)};
  }
  // The flag tells the two cases apart: true for a result that was sent as null, false for one
  // that was absent.
  if (!response.result || response.result->is_null()) {
    co_return ipc::IpcError::MissingResult{std::move(vantle), response.result.has_value()};
  }
  co_return std::move(*response.result);
}

}  // namespace detail

}  // namespace halvex::core::secure_channel
