#include "servers/neural_api_server/serve/discovery_init.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "routing/neural_router/auto_discovery.hpp"
#include "servers/neural_api_server/serve/serve_loggers.hpp"
#include "servers/neural_api_server/serve/startup_steps.hpp"
#include "types/endpoint.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace halvex::neural_api_server {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// The endpoint text under which a provider's translations reach it; none for endpoints that a
// translation cannot name (abstract sockets, HTTP).
std::optional<std::string> announce_text(const types::TransportEndpoint& endpoint) {
  if (const auto* unix_socket = std::get_if<types::UnixSocket>(&endpoint.address)) {
    return base::utf8_lossy(unix_socket->path);
  }
  if (const auto* tcp_socket = std::get_if<types::TcpSocket>(&endpoint.address)) {
    return types::tcp_endpoint_uri(tcp_socket->host.view(), tcp_socket->port);
  }
  return std::nullopt;
}

// The connection-signal flag of the domain of `semantic` (the text before its first ".").
bool domain_flag(const capability_translation::TranslationRegistry& registry,
                 std::string_view semantic) {
  const auto dot = semantic.find('.');
  if (dot == std::string_view::npos) return false;
  const auto found = registry.kavrel_domains().find(std::string(semantic.substr(0, dot)));
  return found != registry.kavrel_domains().end() && found->second;
}

// Re-registers the provider's translations with `socket`; the number registered, or none when
// the provider has no translations or is already announced at that socket.
std::optional<std::size_t> announce_provider(capability_translation::TranslationRegistry& registry,
                                             const std::string& vantle, const std::string& socket) {
  const std::vector<std::string> methods = registry.provider_translations(vantle);
  if (methods.empty()) return std::nullopt;
  if (const auto* first = registry.find(methods.front());
      first != nullptr && !first->socket.empty() && first->socket == socket) {
    return std::nullopt;
  }
  struct Pairing {
    std::string semantic;
    std::string method;
    std::optional<capability_translation::ParamMappings> mappings;
  };
  std::vector<Pairing> pairs;
  pairs.reserve(methods.size());
  for (const std::string& semantic : methods) {
    const auto* known = registry.find(semantic);
    // A parameter renaming stays with its translation: only where the provider is reached
    // changes, and dropping the renaming would send the provider names it does not know.
    std::optional<capability_translation::ParamMappings> mappings;
    if (known != nullptr && !known->param_mappings.empty()) mappings = known->param_mappings;
    pairs.push_back({semantic, known != nullptr ? known->method : semantic, std::move(mappings)});
  }
  for (Pairing& pair : pairs) {
    registry.register_translation(pair.semantic, vantle, pair.method, socket,
                                  std::move(pair.mappings), domain_flag(registry, pair.semantic));
  }
  return pairs.size();
}

}  // namespace

asio::awaitable<void> auto_discover_vantles(ServerHandle server) {
  neural_router::DiscoveryScope scope{server->tcp_only};
  neural_router::FoundVantleRegistration register_found = server->lifecycle_register;
  co_await neural_router::auto_discover_vantles(*server->router, std::move(scope),
                                                std::move(register_found));
}

asio::awaitable<void> auto_announce_translation_providers(ServerHandle server) {
  // The registry is copied under its lock and the lock is gone before anything else happens.
  const neural_router::CapabilityMap registry = server->router->registered_capabilities();
  std::unordered_map<std::string, std::string> providers;
  for (const auto& [capability, entries] : registry) {
    for (const types::RegisteredCapability& entry : entries) {
      if (providers.contains(entry.vantle_name.str())) continue;
      if (auto text = announce_text(entry.endpoint)) {
        providers.emplace(entry.vantle_name.str(), std::move(*text));
      }
    }
  }
  if (providers.empty()) co_return;
  // Every provider in one write: one copy of the translation table for the whole run.
  std::uint64_t updated = 0;
  server->translations->write([&](capability_translation::TranslationRegistry& translations) {
    for (const auto& [vantle, socket] : providers) {
      const std::optional<std::size_t> count = announce_provider(translations, vantle, socket);
      if (!count) continue;
      discovery_init_logger()->info("🔄 Auto-announced {} — {} methods, socket: {}", vantle, *count,
                                    socket);
      ++updated;
    }
  });
  if (updated > 0) {
    discovery_init_logger()->info("✅ Auto-announce: updated {} provider(s) from TOML translations",
                                  updated);
  }
}

}  // namespace halvex::neural_api_server
