/*
 * Asks a vantle which capabilities it has and, after a spawn, enters the answer in the router's
 * registry. register_after_spawn picks one transport, probes it, and turns the names that come
 * back into one batch of registrations that share the probed endpoint. A probe over TCP speaks
 * line-based JSON-RPC directly here, while one over a Unix socket is left to socket_discovery.
 * query_vantle_capabilities registers nothing and hands its caller the names or the error, whereas
 * a failed TCP probe ends as an empty list with at most a debug line.
 */
#include "routing/neural_router/post_spawn.hpp"

#include "base/asio/deadline.hpp"
#include "base/debug_form.hpp"
#include "base/json/read.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/ipc/connection.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "core/socket_discovery/capability_probe.hpp"
#include "routing/neural_router/router.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <array>
#include <utility>
#include <variant>

namespace halvex::neural_router {
namespace {

namespace asio = boost::asio;

// The TCP capability probe of a just-started vantle: connect within 500 ms, one request line,
// a reply of at most 8192 bytes within 2 s.
constexpr std::chrono::milliseconds kTcpProbeConnectLimit{500};
constexpr std::chrono::seconds kTcpProbeReplyLimit{2};
constexpr std::size_t kTcpProbeReplyBytes = 8192;
// The closing newline belongs to the request: exchange_probe_line sends these bytes as they stand
// and adds no line end.
constexpr std::string_view kTcpProbeRequest =
    "{\"jsonrpc\":\"2.0\",\"method\":\"capabilities.list\",\"params\":{},\"id\":1}\n";

// The texts of the "capabilities" array of a JSON object, in order; other elements are skipped.
std::vector<std::string> capability_texts(const boost::json::value& result) {
  std::vector<std::string> names;
  const auto* object = result.if_object();
  if (object == nullptr) return names;
  const auto found = object->find("capabilities");
  // A missing "capabilities" member and one that is not an array both give an empty list, so
  // callers cannot tell either from a vantle that lists nothing.
  if (found == object->end() || !found->value().is_array()) return names;
  for (const auto& element : found->value().get_array()) {
    // Order and duplicates are kept: ["a", 3, "b", "a"] gives a, b, a.
    if (const auto* text = element.if_string()) names.emplace_back(*text);
  }
  return names;
}

// Sets no time limit of its own; the caller's deadline spans the write and the read together. The
// stream is held by reference and must outlive the exchange.
asio::awaitable<base::Result<std::string>> exchange_probe_line(core::ipc::IpcStream& stream) {
  const std::array<asio::const_buffer, 1> request{
      asio::buffer(kTcpProbeRequest.data(), kTcpProbeRequest.size())};
  const auto written = co_await stream.write_all(request);
  if (written.error) co_return base::ErrorChain::from_io(written.error);
  co_return co_await core::ipc::read_line(stream, kTcpProbeReplyBytes);
}

// The capability names the vantle on 127.0.0.1:`port` lists; empty on any failure.
asio::awaitable<std::vector<std::string>> probe_tcp_capabilities(std::uint16_t port) {
  const auto log = base::module_logger(base::log_targets::kNeuralRouterRegistry);
  types::TransportEndpoint endpoint(types::TcpSocket{base::SharedText(kLoopbackHost), port});
  auto connected =
      co_await core::ipc::connect_with_timeout(kTcpProbeConnectLimit, std::move(endpoint));
  if (!connected) {
    log->debug("probe {}:{}: {}", kLoopbackHost, port, connected.error().full());
    co_return std::vector<std::string>{};
  }
  // Two layers come back: an empty outer value means the time ran out, while an inner error means
  // the write or the read failed in time.
  auto outcome = co_await base::with_deadline(exchange_probe_line(*connected), kTcpProbeReplyLimit);
  if (!outcome) {
    log->debug("probe {}:{}: reply timed out", kLoopbackHost, port);
    co_return std::vector<std::string>{};
  }
  auto& line = *outcome;
  if (!line) {
    log->debug("probe {}:{}: {}", kLoopbackHost, port, line.error().full());
    co_return std::vector<std::string>{};
  }
  const auto document = json::read_document(*line, {kTcpProbeReplyBytes});
  if (!document || !document->value.is_object()) co_return std::vector<std::string>{};
  // A JSON-RPC error reply carries no "result", so it ends here as an empty list.
  const auto* result = document->value.get_object().if_contains("result");
  if (result == nullptr) co_return std::vector<std::string>{};
  co_return capability_texts(*result);
}

std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(base::debug_quoted(names[i]));
  }
  out.push_back(']');
  return out;
}

}  // namespace

asio::awaitable<void> register_after_spawn(NeuralRouter& router, std::string vantle_name,
                                           std::optional<std::string> socket_path,
                                           std::optional<std::uint16_t> tcp_port) {
  std::optional<types::TransportEndpoint> endpoint;
  std::vector<std::string> names;
  // The port is tested first, so with both a port and a path given the path is neither probed nor
  // registered.
  if (tcp_port) {
    endpoint =
        types::TransportEndpoint(types::TcpSocket{base::SharedText(kLoopbackHost), *tcp_port});
    names = co_await probe_tcp_capabilities(*tcp_port);
  } else if (socket_path) {
    endpoint = types::TransportEndpoint(types::UnixSocket{*socket_path});
    std::string probed = *socket_path;
    names = co_await core::socket_discovery::probe_capabilities(std::move(probed));
  } else {
    co_return;
  }
  const auto log = base::module_logger(base::log_targets::kNeuralRouterRegistry);
  // An empty list stands for a failed probe as well as for a vantle that names nothing; in both
  // cases the registry is left untouched.
  if (names.empty()) {
    log->debug("Post-spawn probe for {} returned no capabilities", vantle_name);
    co_return;
  }
  std::vector<types::CapabilityRegistration> registrations;
  registrations.reserve(names.size());
  for (const auto& name : names) {
    // The endpoint is set here, since the one branch that leaves it empty has already returned.
    registrations.push_back({name, vantle_name, *endpoint, std::string(kPostSpawnSource)});
  }
  co_await router.register_capabilities(std::move(registrations));
  log->info("✅ Post-spawn registered {} capabilities for {}", names.size(), vantle_name);
}

asio::awaitable<base::Result<std::vector<std::string>>> query_vantle_capabilities(
    std::string socket_path, std::string vantle_name) {
  const auto client = core::secure_channel::AtomicClient::unix(std::move(socket_path))
                          .with_timeout(kQueryCapabilitiesTimeout);
  std::string method = "vantle.capabilities";
  boost::json::value params = boost::json::object{};
  const auto answer = co_await client.call(std::move(method), std::move(params));
  if (!answer) {
    co_return base::ErrorChain::because(answer.error().message())
        .context(fmt::format("Failed to query capabilities from {}", vantle_name));
  }
  // The client's answer goes in directly, with no "result" member to unwrap as in the TCP probe.
  // An answer without the array is a success with no names, not an error.
  std::vector<std::string> names = capability_texts(*answer);
  base::module_logger(base::log_targets::kVantleCommunication)
      ->debug("Vantle {} provides capabilities: {}", vantle_name, debug_list(names));
  co_return names;
}

}  // namespace halvex::neural_router
