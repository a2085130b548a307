/*
 * Finds a provider for a capability by trying places from the cheapest to the most remote.
 * discover_capability checks the cache, then hands over to search_by_capability, which tries
 * capability sockets, the default provider by name and last the registry through ask_registry.
 * Whatever wins is stored under the capability's key. The cache belongs to the engine and is
 * shared by its copies, so an answer stored here serves later calls made with any copy.
 */
#include "core/socket_discovery/engine.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_case.hpp"
#include "core/socket_discovery/internal/probes.hpp"
#include "core/socket_discovery/internal/resolve_by_name.hpp"
#include "core/socket_discovery/socket_dirs.hpp"
#include "host/default_provider.hpp"
#include "types/vantles.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <utility>

namespace halvex::core::socket_discovery {
namespace {

namespace asio = boost::asio;

// g++12 temps, throughout this file.

using types::TransportEndpoint;

// The endpoint a "capability.discover" answer names: the first of "primary_endpoint" and
// "primary_socket" that is present, read as an endpoint text or else taken whole as a path; when
// that member is not a string, or neither is present, a "tcp_endpoint" that parses.
std::optional<TransportEndpoint> registry_endpoint(const boost::json::object& reply) {
  // Presence decides, not usability: with "primary_endpoint" null and "primary_socket" a string,
  // the null member is chosen, the socket is not looked at, and "tcp_endpoint" is the only one
  // left to try.
  const boost::json::value* primary = reply.if_contains("primary_endpoint");
  if (primary == nullptr) primary = reply.if_contains("primary_socket");
  if (primary != nullptr) {
    if (const auto* text = primary->if_string()) {
      if (auto endpoint = TransportEndpoint::parse(*text)) return endpoint;
      // Text that does not parse as an endpoint becomes a path, so a string here always settles
      // the result and "tcp_endpoint" is not consulted.
      return TransportEndpoint(types::UnixSocket{std::string(*text)});
    }
  }
  if (const auto* tcp = reply.if_contains("tcp_endpoint")) {
    // No path is made of this text: if it does not parse, there is no endpoint.
    if (const auto* text = tcp->if_string()) return TransportEndpoint::parse(*text);
  }
  return std::nullopt;
}

// The provider named in the answer: the "name" of the first element of "vantles", else
// "provider".
std::optional<std::string> registry_provider(const boost::json::object& reply) {
  if (const auto* vantles = reply.if_contains("vantles")) {
    // Only the first element counts. If the list is empty, or that element is no object or has no
    // string "name", "provider" is tried instead; later elements are not searched.
    if (const auto* list = vantles->if_array(); list && !list->empty()) {
      if (const auto* first = list->front().if_object()) {
        if (const auto* name = first->if_contains("name"); name && name->is_string()) {
          return std::string(name->get_string());
        }
      }
    }
  }
  if (const auto* provider = reply.if_contains("provider"); provider && provider->is_string()) {
    return std::string(provider->get_string());
  }
  return std::nullopt;
}

asio::awaitable<std::optional<DiscoveryResult>> ask_registry(const SocketDiscovery& engine,
                                                             const std::string& capability) {
  boost::json::object params;
  params["capability"] = capability;
  // g++12 temps
  std::string method = "capability.discover";
  std::string subject = "capability " + capability;
  const auto answer = co_await ask_neural_api_registry(engine, std::move(method), std::move(params),
                                                       std::move(subject));
  if (!answer) co_return std::nullopt;
  const auto* reply = &*answer;
  auto endpoint = registry_endpoint(*reply);
  // A reply without a usable endpoint is treated like no reply, even if it names a provider.
  if (!endpoint) co_return std::nullopt;
  DiscoveryResult result = discovery_result_set_capabilities(
      discovery_result_from_endpoint(std::move(*endpoint),
                                     DiscoverySource::of(DiscoverySource::Kind::Registry)),
      {capability});
  // The name is optional: an answer without one is still returned, just unnamed.
  if (auto provider = registry_provider(*reply)) {
    result = with_shared_name(std::move(result), *provider);
  }
  co_return result;
}

// The steps after the cache, in order; the first answer ends the search.
asio::awaitable<std::optional<DiscoveryResult>> search_by_capability(
    const SocketDiscovery& engine, const std::string& capability) {
  auto socket_dir = runtime_socket_dir(engine);
  auto fallback = fallback_dir(engine);
  if (auto found = co_await probe_capability_socket(capability, std::move(socket_dir),
                                                    std::move(fallback))) {
    co_return found;
  }
  // resolve_vantle runs its own complete search with its own cache entry, so a provider found this
  // way is stored twice, under "vantle:<name>" and under the capability's key. When it finds
  // nothing it writes its own WARN line, so a failed search can log two.
  if (auto provider = host::default_provider_for_capability(capability)) {
    std::string provider_name(*provider);
    if (auto found = co_await resolve_vantle(engine, std::move(provider_name))) co_return found;
  }
  if (engine.registry_query) {
    if (auto found = co_await ask_registry(engine, capability)) co_return found;
  }
  co_return std::nullopt;
}

}  // namespace

// The parameters are taken by value because the coroutine may outlive the caller's arguments while
// suspended. The helpers can take references, since they refer to this frame, which stays alive
// while it awaits them.
asio::awaitable<std::optional<DiscoveryResult>> discover_capability(SocketDiscovery engine,
                                                                    std::string capability) {
  // The prefix keeps a capability apart from a vantle of the same name in the shared map.
  std::string key = fmt::format("capability:{}", capability);
  if (engine.cache_enabled) {
    if (auto cached = lookup_cache(engine, key)) co_return cached;
  }
  auto found = co_await search_by_capability(engine, capability);
  if (!found) {
    // For the capability "storage" the line suggests setting STORAGE_SOCKET.
    base::module_logger(base::log_targets::kSocketDiscoveryEngine)
        ->warn("Socket not found for capability '{}'. Start a vantle or set {}_SOCKET", capability,
               base::upper_case_full(capability));
    co_return std::nullopt;
  }
  // The answer is passed without a move because it is still returned below; the key is no longer
  // needed.
  cache_result(engine, std::move(key), *found);
  co_return found;
}

}  // namespace halvex::core::socket_discovery
