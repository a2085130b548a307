#include "routing/capability_translation/graph_translations.hpp"

#include "base/debug_form.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/socket_discovery/capability_domains.hpp"
#include "host/env_settings.hpp"
#include "host/provider_socket.hpp"

#include <atomic>
#include <utility>

namespace halvex::capability_translation {

namespace {

std::shared_ptr<spdlog::logger> graph_translations_logger() {
  return base::module_logger(base::log_targets::kCapabilityTranslationTranslationLoader);
}

constexpr std::string_view kFamilyIdPlaceholder = "${FAMILY_ID}";
constexpr std::string_view kDefaultTcpHost = "127.0.0.1";

// Categories registered on TCP across the whole process; 16-bit, so the ports wrap.
std::atomic<std::uint16_t> tcp_category_counter{0};

std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::debug_quoted(texts[i]);
  }
  out += "]";
  return out;
}

// The provider a node names, or none when its selector names nothing.
std::optional<std::string> node_provider(const DeclaringNode& node) {
  if (!node.vantle) return node.id;
  if (node.vantle->by_capability) {
    const std::string& capability = *node.vantle->by_capability;
    if (auto vantle = core::socket_discovery::vantle_for_capability(capability)) {
      graph_translations_logger()->debug("   Resolved capability '{}' to vantle '{}'", capability,
                                         *vantle);
      return vantle;
    }
    graph_translations_logger()->warn(
        "   No domain mapping for capability '{}', using as vantle name", capability);
    return capability;
  }
  if (node.vantle->by_name) return *node.vantle->by_name;
  return std::nullopt;
}

// The kavrel flag the registry file gave the domain of "domain.operation"; off for a name
// without a domain.
bool domain_kavrel(const TranslationRegistry& registry, const std::string& semantic) {
  const auto dot = semantic.find('.');
  if (dot == std::string::npos) return false;
  const auto it = registry.kavrel_domains().find(semantic.substr(0, dot));
  return it != registry.kavrel_domains().end() && it->second;
}

}  // namespace

boost::asio::awaitable<void> CapabilityRouter::register_capabilities(
    std::vector<types::CapabilityRegistration> registrations) {
  for (auto& registration : registrations) {
    co_await register_capability(std::move(registration.capability),
                                 std::move(registration.vantle_name),
                                 std::move(registration.endpoint), std::move(registration.source));
  }
}

std::string node_family_id(const GraphTranslationTarget& target, const DeclaringNode& node) {
  if (node.operation_params) {
    if (const auto* value = node.operation_params->if_contains("family_id")) {
      if (const auto* text = value->if_string(); text && *text != kFamilyIdPlaceholder) {
        return std::string(*text);
      }
    }
  }
  return target.family_id;
}

boost::asio::awaitable<void> load_translations_from_graph(GraphTranslationTarget target,
                                                          DeclaringGraph graph) {
  graph_translations_logger()->info("🔧 load_translations_from_graph called for graph with {} nodes",
                                    graph.nodes.size());
  std::int32_t loaded = 0;

  // The graph's categories go to the router in batches and its translations to the registry in
  // one write, after the router: a copy of each table for the whole graph, not for each entry,
  // and no lock held while the router is awaited (a lock held across a suspension would stall
  // every reader of the registry on the router). A node that names its vantle by capability sees
  // the categories of the nodes before it, so the categories waiting are registered before its
  // vantle is looked up.
  struct NodeTranslations {
    const DeclaringNode* node;
    std::string provider;
    std::string socket;
  };
  std::vector<types::CapabilityRegistration> registrations;
  std::vector<NodeTranslations> translating;
  for (const DeclaringNode& node : graph.nodes) {
    graph_translations_logger()->debug(
        "   Checking node: {} (capabilities: {}, has capabilities_provided: {})", node.id,
        debug_list(node.capabilities), node.capabilities_provided.has_value());
    if (node.vantle && node.vantle->by_capability && !registrations.empty()) {
      auto waiting = std::exchange(registrations, {});
      co_await target.router->register_capabilities(std::move(waiting));
    }
    const auto provider = node_provider(node);
    if (!provider) continue;

    const std::string family_id = node_family_id(target, node);
    const std::string socket = host::resolve_vantle_socket(*provider, family_id);
    for (const std::string& category : node.capabilities) {
      // g++12 temps
      types::TransportEndpoint endpoint;
      std::string source;
      if (target.tcp_only) {
        const std::uint16_t port =
            static_cast<std::uint16_t>(kGraphTcpBasePort + tcp_category_counter.fetch_add(1));
        const std::string host =
            host::env_text("HALVEX_BIND_ADDRESS").value_or(std::string(kDefaultTcpHost));
        graph_translations_logger()->info(
            "📝 Registering capability category: {} → {} @ tcp://{}:{}", category, *provider, host,
            port);
        endpoint = types::TcpSocket{host, port};
        source = kGraphTranslationTcpSource;
      } else {
        graph_translations_logger()->info("📝 Registering capability category: {} → {} @ {}",
                                          category, *provider, socket);
        endpoint = types::UnixSocket{socket};
        source = kGraphTranslationSource;
      }
      registrations.push_back({category, *provider, std::move(endpoint), std::move(source)});
    }

    if (node.capabilities_provided) translating.push_back({&node, *provider, socket});
  }
  co_await target.router->register_capabilities(std::move(registrations));

  if (!translating.empty()) {
    target.registry->write([&](TranslationRegistry& registry) {
      for (const auto& [node, provider, socket] : translating) {
        for (const auto& [semantic, method] : *node->capabilities_provided) {
          std::optional<ParamMappings> mappings;
          if (node->parameter_mappings && !node->parameter_mappings->empty()) {
            if (const auto it = node->parameter_mappings->find(semantic);
                it != node->parameter_mappings->end()) {
              mappings = it->second;
            }
          }
          const bool kavrel = domain_kavrel(registry, semantic);
          graph_translations_logger()->info(
              "📝 Loading translation from graph: {} → {} ({} @ {}) {}", semantic, method, provider,
              socket, mappings ? "with param mappings" : "");
          registry.register_translation(semantic, provider, method, socket, std::move(mappings),
                                        kavrel);
          ++loaded;
        }
      }
    });
  }

  if (loaded > 0) {
    graph_translations_logger()->info("✅ Loaded {} capability translations from graph {}", loaded,
                                      graph.id);
  } else {
    graph_translations_logger()->debug("⚠️  No capability translations found in graph {}",
                                       graph.id);
  }
}

namespace graph_translations_testing {
void reset_tcp_port_counter() { tcp_category_counter.store(0); }
}  // namespace graph_translations_testing

}  // namespace halvex::capability_translation
