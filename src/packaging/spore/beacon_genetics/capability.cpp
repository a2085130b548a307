#include "packaging/spore/beacon_genetics/capability.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "clients/neural_api_client/neural_api_client.hpp"
#include "core/ipc/connection.hpp"
#include "core/secure_channel/zrqn_config.hpp"
#include "host/neural_api_socket.hpp"
#include "host/system_paths.hpp"
#include "types/endpoint.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <utility>

namespace halvex::spore {
namespace {

namespace asio = boost::asio;
using core::secure_channel::AtomicClient;

// A TCP endpoint whose port cannot be read goes to the security vantle's customary port.
constexpr std::uint16_t kDefaultTcpPort = 9000;

std::shared_ptr<spdlog::logger> capability_logger() {
  return base::module_logger(base::log_targets::kSporeCapability);
}

// "capability.call" with the method split at its first ".": {"args", "capability", "operation"}
// in that order, as the ordered map of the request writes them. A method without a "." is a
// capability whose operation is "call".
boost::json::object capability_call_params(std::string_view method, boost::json::value args) {
  std::string_view capability = method;
  std::string_view operation = "call";
  if (const auto dot = method.find('.'); dot != std::string_view::npos) {
    capability = method.substr(0, dot);
    operation = method.substr(dot + 1);
  }
  boost::json::object params;
  params["args"] = std::move(args);
  params["capability"] = capability;
  params["operation"] = operation;
  return params;
}

// The exchange with a Neural API that enforces the secure channel: it serves only connections
// that open with the connection signal and the zrqn handshake, which the Neural API client
// speaks. The whole call has the atomic client's limit, and a failure reads with its whole chain,
// since the handshake's reason lies beneath the client's outermost message.
asio::awaitable<base::Result<boost::json::value>> call_enforcing_neural_api(
    std::string socket_path, boost::json::object params) {
  constexpr auto kLimit = core::secure_channel::kDefaultCallTimeout;
  const std::string shown = types::TransportEndpoint(types::UnixSocket{socket_path}).to_uri();
  auto client = neural_api_client::NeuralApiClient::make(std::move(socket_path));
  client.connect_timeout = kLimit;
  client.request_timeout = kLimit;
  // g++12 temps
  auto calling = client.call("capability.call", boost::json::value(std::move(params)));
  auto bounding = base::with_deadline(std::move(calling), kLimit);
  auto bounded = co_await std::move(bounding);
  if (!bounded)
    co_return base::ErrorChain::because(core::ipc::IpcError::timed_out(shown, kLimit).message());
  auto reply = std::move(*bounded);
  if (!reply) co_return base::ErrorChain::because(reply.error().chain().full());
  co_return std::move(*reply);
}

asio::awaitable<base::Result<boost::json::value>> call_plain_neural_api(
    std::string socket_path, boost::json::object params) {
  const AtomicClient client = AtomicClient::from_endpoint(host::neural_api_endpoint(socket_path));
  // g++12 temps
  auto calling = client.call("capability.call", boost::json::value(std::move(params)));
  auto reply = co_await std::move(calling);
  if (!reply) co_return base::ErrorChain::because(reply.error().message());
  co_return std::move(*reply);
}

}  // namespace

NeuralApiCapabilityCaller::NeuralApiCapabilityCaller(std::string socket_path)
    : socket_path_(std::move(socket_path)) {}

NeuralApiCapabilityCaller NeuralApiCapabilityCaller::make() {
  const auto socket = host::SystemPaths::with_fallbacks().runtime_dir / "neural-api.sock";
  return NeuralApiCapabilityCaller(base::utf8_lossy(socket.native()));
}

asio::awaitable<CapabilityResult> NeuralApiCapabilityCaller::call(std::string method,
                                                                  boost::json::value args) const {
  auto params = capability_call_params(method, std::move(args));
  std::string socket_path = socket_path_;
  base::Result<boost::json::value> reply;
  if (core::secure_channel::zrqn_enforced()) {
    // g++12 temps
    auto calling = call_enforcing_neural_api(std::move(socket_path), std::move(params));
    reply = co_await std::move(calling);
  } else {
    // g++12 temps
    auto calling = call_plain_neural_api(std::move(socket_path), std::move(params));
    reply = co_await std::move(calling);
  }
  if (!reply) {
    co_return SporeError::CapabilityCall{
        fmt::format("capability.call via Neural API: {}", reply.error().message())};
  }
  co_return std::move(*reply);
}

DirectFerroxCaller::DirectFerroxCaller(std::string endpoint, bool named_by_user)
    : endpoint_(std::move(endpoint)), named_by_user_(named_by_user) {}

asio::awaitable<CapabilityResult> DirectFerroxCaller::call(std::string method,
                                                           boost::json::value args) const {
  capability_logger()->debug("DirectFerroxCaller: calling {} (mapped from {})", method, method);
  AtomicClient client = client_for_endpoint(endpoint_);
  client.endpoint.named_by_user = named_by_user_;
  // g++12 temps
  auto calling = client.call(std::move(method), std::move(args));
  auto reply = co_await std::move(calling);
  if (!reply) {
    co_return SporeError::CapabilityCall{fmt::format("direct Ferrox: {}", reply.error().message())};
  }
  co_return std::move(*reply);
}

AtomicClient client_for_endpoint(std::string_view endpoint) {
  constexpr std::string_view kTcpPrefix = "tcp:";
  if (endpoint.size() > 3 && endpoint.starts_with(kTcpPrefix)) {
    const std::string_view rest = endpoint.substr(kTcpPrefix.size());
    // The last ":" splits, so a host holding ":" (a bracketed IPv6 address) passes whole.
    if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
      const std::string host(rest.substr(0, colon));
      const std::uint16_t port =
          types::parse_port(rest.substr(colon + 1)).value_or(kDefaultTcpPort);
      capability_logger()->debug("Creating TCP client to {}:{}", host, port);
      return AtomicClient::tcp(host, port);
    }
    capability_logger()->debug("Invalid TCP endpoint format, falling back to Unix: {}", endpoint);
    return AtomicClient::unix(std::string(endpoint));
  }
  capability_logger()->debug("Creating Unix socket client: {}", endpoint);
  return AtomicClient::unix(std::string(endpoint));
}

}  // namespace halvex::spore
