/*
 * Fills the server's translation registry and capability router at start-up from built-in
 * defaults, the registry config file, the graph files and persisted state, then reports what was
 * gathered and caches a public key obtained from a signing provider. The steps are coroutines that
 * return nothing and share state only through the ServerHandle. An unparseable file or unusable
 * provider is logged or passed over, so none of these steps can report failure to its caller.
 * Graph files are turned into a DeclaringGraph, which feeds both the translation loader and the
 * pre-registration batch. The key step looks its provider up in the router, so capabilities must
 * be registered before it runs.
 */
#include "servers/neural_api_server/serve/startup_steps.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/toml_text.hpp"
#include "base/unicode_text.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "graph/neural_graph/bootstrap_graph.hpp"
#include "graph/neural_graph/declarations.hpp"
#include "graph/neural_graph/parsing.hpp"
#include "handlers/graph/graph_list.hpp"
#include "host/provider_socket.hpp"
#include "host/vantle_socket_dirs.hpp"
#include "routing/neural_router/forwarding.hpp"
#include "routing/neural_router/provider_liveness.hpp"
#include "routing/neural_router/registry_persistence.hpp"
#include "servers/neural_api_server/serve/bootstrap.hpp"
#include "servers/neural_api_server/serve/prune_loop.hpp"
#include "servers/neural_api_server/serve/serve_loggers.hpp"

#include <spdlog/spdlog.h>
#include <boost/json/object.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace halvex::neural_api_server {
namespace {

namespace asio = boost::asio;

std::shared_ptr<spdlog::logger> translation_logger() {
  return base::module_logger(base::log_targets::kNeuralApiServerTranslationStartup);
}
// One domain of the registry file's `domains` table that names a fixed provider.
struct DomainProviders {
  // Used only in the log line; the router registrations are built from the provider and its
  // capabilities. The strings are copies, so a DomainProviders does not depend on the parsed table
  // staying alive.
  std::string domain;
  std::string provider;
  std::vector<std::string> capabilities;
};

// The usable domains of a parsed registry file, in the table's key order (toml++ keeps keys
// sorted). Entries that are not tables, or whose provider is missing, not text, empty or the
// wildcard "*", name no provider and are passed over; capabilities that are not text are too.
std::vector<DomainProviders> domain_providers(const toml::table& document) {
  std::vector<DomainProviders> out;
  // Indexing a missing key gives an empty view whose as_table is null, so a file without
  // `domains`, or with one of another type, yields an empty list.
  const toml::table* domains = document["domains"].as_table();
  if (domains == nullptr) return out;
  for (const auto& [key, value] : *domains) {
    const toml::table* entry = value.as_table();
    if (entry == nullptr) continue;
    const auto* provider = (*entry)["provider"].as_string();
    if (provider == nullptr) continue;
    const std::string& name = provider->get();
    if (name.empty() || name == "*") continue;
    DomainProviders domain{std::string(key.str()), name, {}};
    if (const toml::array* capabilities = (*entry)["capabilities"].as_array()) {
      for (const toml::node& item : *capabilities) {
        if (const auto* text = item.as_string()) domain.capabilities.push_back(text->get());
      }
    }
    // A domain with a usable provider is kept even when it lists no capabilities; it then leads to
    // an empty batch but still gets its log line.
    out.push_back(std::move(domain));
  }
  return out;
}

// At most the first 16 bytes of `key`, cut back to a UTF-8 character boundary.
std::string_view key_prefix(std::string_view key) {
  constexpr std::size_t kShown = 16;
  if (key.size() <= kShown) return key;
  // key[cut] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx) the cut
  // would split a character, so it moves back. With a two-byte character at bytes 15 and 16,
  // key[16] is a continuation and key[15] a lead byte, so 15 bytes are returned. Reading key[16]
  // is in range because shorter keys have already returned.
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
  // The result is a view into the caller's text and is valid only while that text is neither
  // changed nor moved.
  return key.substr(0, cut);
}

// The entries of the graphs directory (not its subdirectories) whose extension is exactly
// "toml", in listing order; none when it cannot be listed.
std::vector<std::filesystem::path> graph_files(const std::filesystem::path& graphs_dir,
                                               std::error_code* listing_error = nullptr) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // The error_code overload reports a missing or unreadable directory through ec instead of
  // throwing, so a server without a graphs directory still starts. A caller that passes no
  // listing_error sees that case as an empty list.
  std::filesystem::directory_iterator entries(graphs_dir, ec);
  if (ec) {
    if (listing_error != nullptr) *listing_error = ec;
    return out;
  }
  for (const std::filesystem::directory_entry& entry : entries) {
    // The comparison is case-sensitive, and a file named just ".toml" is left out because its
    // whole name counts as the stem. The order is whatever the directory iterator gives, which the
    // standard leaves unspecified.
    if (entry.path().extension() == ".toml") out.push_back(entry.path());
  }
  return out;
}

// Both parameters are references held across a suspension, so the caller must keep the handle and
// the graph alive until this completes. Both callers do so by awaiting it at once on their own
// locals.
asio::awaitable<void> load_graph_translations(const ServerHandle& server,
                                              const neural_graph::Graph& graph) {
  auto target = graph_translation_target(server);
  auto declared = neural_graph::declaring_graph(graph);
  co_await capability_translation::load_translations_from_graph(std::move(target),
                                                                std::move(declared));
}

// The translations of the bootstrap graph: the graphs directory's file, else the built-in copy.
asio::awaitable<void> load_bootstrap_graph_translations(ServerHandle server) {
  translation_logger()->info("📝 Loading semantic translations from Roduv Ozuvuz graph...");
  const std::filesystem::path path = server->graphs_dir / std::string(kBootstrapGraphFile);
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // Only a starting value: both branches below replace it before it is tested.
  base::Result<neural_graph::Graph> graph = base::ErrorChain::because("not read");
  // ec is set when the file is missing and also when its status cannot be read, and either case
  // selects the built-in copy. A file that exists but does not parse does not fall back to it: the
  // step warns and loads no bootstrap translations.
  if (ec) {
    translation_logger()->info("   Filesystem graph not found — using bundled bootstrap graph");
    graph = neural_graph::parse_neural_graph_toml(neural_graph::builtin_bootstrap_graph_toml());
  } else {
    graph = neural_graph::load_neural_graph_file(path);
  }
  if (!graph) {
    translation_logger()->warn("⚠️  Failed to parse bootstrap graph: {}",
                               graph.error().message());
    co_return;
  }
  co_await load_graph_translations(server, *graph);
  translation_logger()->info("✅ Semantic translations loaded from graph");
}

// The translations of every other graph file of the graphs directory.
asio::awaitable<void> load_additional_graph_translations(ServerHandle server) {
  std::error_code listing_error;
  const std::vector<std::filesystem::path> files = graph_files(server->graphs_dir, &listing_error);
  if (listing_error) {
    translation_logger()->warn("⚠️  Cannot scan graphs_dir {}: {}", server->graphs_dir.string(),
                               listing_error.message());
    co_return;
  }
  std::size_t loaded = 0;
  for (const std::filesystem::path& path : files) {
    // The bootstrap graph was handled by the step before this one, so it is skipped here rather
    // than loaded twice. Comparing stems is enough, as every path listed has the same extension.
    if (path.stem() == std::filesystem::path(kBootstrapGraphFile).stem()) continue;
    auto graph = neural_graph::load_neural_graph_file(path);
    // One unparseable graph is passed over without a log line and does not keep the others from
    // loading; the count reported below covers only the graphs that parsed.
    if (!graph) continue;
    co_await load_graph_translations(server, *graph);
    ++loaded;
  }
  if (loaded > 0) {
    translation_logger()->info("📚 Loaded capability translations from {} additional graphs",
                               loaded);
  }
}

}  // namespace

// The router as the graph translation loader sees it.
class ServerCapabilityRouter : public capability_translation::CapabilityRouter {
 public:
  explicit ServerCapabilityRouter(std::shared_ptr<neural_router::NeuralRouter> router)
      : router_(std::move(router)) {}
  asio::awaitable<void> register_capability(std::string capability, std::string vantle_name,
                                            types::TransportEndpoint endpoint,
                                            std::string source) override {
    co_await router_->register_capability(std::move(capability), std::move(vantle_name),
                                          std::move(endpoint), std::move(source));
  }
  asio::awaitable<void> register_capabilities(
      std::vector<types::CapabilityRegistration> registrations) override {
    co_await router_->register_capabilities(std::move(registrations));
  }

 private:
  // Shared ownership keeps the router alive for as long as a translation target holds this
  // adapter, even across the loader's suspensions.
  std::shared_ptr<neural_router::NeuralRouter> router_;
};

// Each call wraps the same router in a new adapter, so the translations and registrations of
// successive graphs accumulate in the one server.
capability_translation::GraphTranslationTarget graph_translation_target(
    const ServerHandle& server) {
  return capability_translation::GraphTranslationTarget{
      server->family_id, server->tcp_only, server->translations,
      std::make_shared<ServerCapabilityRouter>(server->router)};
}

asio::awaitable<void> load_startup_translations(ServerHandle server) {
  const std::string family_id = server->family_id;

  // The sources are applied in a fixed order: defaults, then the config file, then the bootstrap
  // graph, then the other graphs. Each is awaited or finished before the next begins, so keep this
  // order when adding a source.
  const std::size_t defaults =
      server->translations->write([&](capability_translation::TranslationRegistry& registry) {
        return registry.load_or_defaults(family_id);
      });
  translation_logger()->info("📚 Loaded {} default capability translations (family: {})", defaults,
                             family_id);

  const std::filesystem::path config_path =
      server->graphs_dir / std::filesystem::path(std::string(kCapabilityRegistryConfig));
  std::error_code exists_error;
  // With the error_code overload, a path that cannot be examined counts as absent, and the config
  // step is skipped without throwing.
  if (std::filesystem::exists(config_path, exists_error)) {
    // The lock is released before the router registrations are awaited: no lock is held across
    // a suspension. Nothing else reads the registry yet, since no connection is served during
    // start-up, so the registry and the router still change as one step for every reader.
    std::optional<toml::table> document = server->translations->write(
        [&](capability_translation::TranslationRegistry& registry) -> std::optional<toml::table> {
          auto loaded = registry.load_from_config(config_path.string(), family_id);
          if (loaded) {
            translation_logger()->info("📚 Loaded {} translations from capability_registry.toml",
                                       *loaded);
          } else {
            translation_logger()->warn("⚠️  Failed to load capability_registry.toml: {}",
                                       loaded.error().message());
          }
          // The file is parsed again here because the router needs each domain's provider and
          // capabilities, while load_from_config's result serves only the log line. This happens
          // even if that load failed. A failure to read or parse here returns nullopt, which skips
          // the router registrations alone.
          auto text = base::read_utf8_file(config_path.string());
          if (!text) return std::nullopt;
          auto parsed = base::parse_toml(*text, config_path.string());
          if (!parsed) return std::nullopt;
          return std::move(*parsed);
        });
    if (document) {
      for (DomainProviders& domain : domain_providers(*document)) {
        // The socket is resolved once per domain and shared by its whole batch. A domain with
        // provider "p" and capabilities ["a", "b"] becomes two registrations, both naming "p" and
        // the same socket path.
        const std::string socket = host::resolve_vantle_socket(domain.provider, family_id);
        std::vector<types::CapabilityRegistration> registrations;
        registrations.reserve(domain.capabilities.size());
        for (std::string& capability : domain.capabilities) {
          registrations.push_back({std::move(capability), domain.provider,
                                   types::UnixSocket{socket}, std::string(kConfigRegistrySource)});
        }
        co_await server->router->register_capabilities(std::move(registrations));
        translation_logger()->info("📝 Registered domain '{}' → {} ({})", domain.domain,
                                   domain.provider, socket);
      }
    }
  }

  co_await load_bootstrap_graph_translations(server);
  co_await load_additional_graph_translations(server);
}

asio::awaitable<void> load_persisted(ServerHandle server) {
  const std::vector<std::filesystem::path> candidates = host::socket_dir_candidates();
  // Guards front() below, which is undefined on an empty vector; with no candidate directory
  // nothing is restored. The first candidate is also where persist_registry is declared to write,
  // so the two must keep choosing the same directory.
  if (candidates.empty()) co_return;
  std::filesystem::path dir = candidates.front();
  co_await neural_router::load_persisted_registry(*server->router, std::move(dir));
}

asio::awaitable<void> preregister_graph_capabilities(ServerHandle server) {
  std::size_t total = 0;
  std::size_t nodes = 0;
  // Every graph's nodes go to the router as one batch (one copy of the registry for them all);
  // each node's line follows.
  struct Preregistered {
    std::string vantle;
    std::size_t capabilities = 0;
    std::string socket;
  };
  std::vector<types::CapabilityRegistration> registrations;
  std::vector<Preregistered> preregistered;
  for (const std::filesystem::path& path : graph_files(server->graphs_dir)) {
    auto graph = neural_graph::load_neural_graph_file(path);
    if (!graph) continue;
    const capability_translation::DeclaringGraph declared = neural_graph::declaring_graph(*graph);
    for (const capability_translation::DeclaringNode& node : declared.nodes) {
      if (!node.vantle) continue;
      // An explicit name wins over by_capability; when only the latter is set, its text serves as
      // the provider name and the socket is resolved from it. The reference points into
      // `declared`, which outlives this loop body.
      const std::optional<std::string>& named =
          node.vantle->by_name ? node.vantle->by_name : node.vantle->by_capability;
      if (!named) continue;
      const bool provides = node.capabilities_provided && !node.capabilities_provided->empty();
      // A node is kept if either its capability list or its capabilities_provided map has an
      // entry; one with neither would add nothing to the batch.
      if (node.capabilities.empty() && !provides) continue;
      const std::string socket = host::resolve_vantle_socket(*named, server->family_id);
      std::vector<std::string> capabilities = node.capabilities;
      if (provides) {
        for (const auto& [semantic, method] : *node.capabilities_provided) {
          // Only the semantic name is registered; the method it maps to is not needed for routing
          // here. A node with capabilities [a, b] and provided {c: m} gives three registrations. A
          // name present in both places is registered and counted twice.
          capabilities.push_back(semantic);
        }
      }
      for (std::string& capability : capabilities) {
        registrations.push_back({std::move(capability), *named, types::UnixSocket{socket},
                                 std::string(kGraphBootstrapSource)});
      }
      // The strings were moved out above, but the vector keeps its length, so size() still gives
      // the number registered for this node.
      preregistered.push_back({*named, capabilities.size(), socket});
      total += capabilities.size();
      ++nodes;
    }
  }
  co_await server->router->register_capabilities(std::move(registrations));
  for (const auto& node : preregistered) {
    discovery_init_logger()->debug("   📋 Graph pre-registered {} — {} capabilities ({})",
                                   node.vantle, node.capabilities, node.socket);
  }
  if (total > 0) {
    discovery_init_logger()->info(
        "📋 Graph bootstrap: pre-registered {} capabilities from {} graph nodes", total, nodes);
  } else {
    discovery_init_logger()->debug("📋 Graph bootstrap: no graph nodes with capabilities found");
  }
}

asio::awaitable<void> log_graph_inventory(ServerHandle server) {
  // The count is the length of the very list "graph.list" would answer now.
  std::error_code ec;
  const bool present = std::filesystem::is_directory(server->graphs_dir, ec);
  const base::Result<boost::json::value> listed =
      co_await graph_handlers::handle_graph_list(server->graph_handler, nullptr);
  // A failed listing, or an answer that is not an array, counts as zero and so leads to one of the
  // warnings below. Which one depends on whether the directory exists.
  const std::size_t count = listed && listed->is_array() ? listed->get_array().size() : 0;
  // A path may hold bytes that are not valid UTF-8; the lossy conversion keeps them out of the log
  // text.
  const std::string graphs_dir = base::utf8_lossy(server->graphs_dir.native());
  lifecycle_logger()->info("📊 Graph inventory: {} graphs available (graphs_dir={} [{}])", count,
                           graphs_dir, present ? "OK" : "MISSING");
  if (count == 0) {
    if (present) {
      lifecycle_logger()->warn(
          "⚠️  graphs_dir exists but graph.list returned 0 graphs — check that TOML files "
          "are "
          "parseable as neural_graph or DeploymentGraph");
    } else {
      lifecycle_logger()->warn(
          "⚠️  graphs_dir {} does not exist — graph.list will return [] and the route table "
          "will "
          "be empty. Use --graphs-dir to point to the correct directory.",
          graphs_dir);
    }
  }
  const std::size_t capabilities = server->router->with_capabilities(
      [](const neural_router::CapabilityMap& map) { return map.size(); });
  lifecycle_logger()->info("📊 Route table: {} registered capabilities after graph + vantle loading",
                           capabilities);
  co_return;
}

asio::awaitable<void> derive_coordination_key(ServerHandle server) {
  std::optional<std::vector<types::RegisteredCapability>> providers =
      co_await server->router->providers_of(std::string(kCoordinationSignCapability));
  // An absent result and an empty list are distinct answers, logged separately. Both must be ruled
  // out before front() is used below.
  if (!providers) {
    discovery_init_logger()->debug(
        "crypto.sign not routable — skipping coordination key derivation");
    co_return;
  }
  if (providers->empty()) {
    discovery_init_logger()->debug(
        "crypto.sign has no providers — skipping coordination key derivation");
    co_return;
  }
  // The first signer registered, passing over those whose socket is gone.
  neural_router::present_first(*providers);
  // Only a Unix socket endpoint can be used, since the client below is built from a socket path; a
  // provider with another kind of address ends the step and no other provider is tried.
  const auto* unix_socket = std::get_if<types::UnixSocket>(&providers->front().endpoint.address);
  if (unix_socket == nullptr) {
    discovery_init_logger()->debug(
        "crypto.sign provider is not UDS — skipping coordination key derivation");
    co_return;
  }

  const auto client = core::secure_channel::AtomicClient::unix(unix_socket->path);
  boost::json::value params = boost::json::object{{"purpose", kCoordinationPurpose}};
  std::string method(kDerivePublicKeyMethod);
  // A security vantle that speaks only plain JSON-RPC is asked again in the clear, unless zrqn is
  // enforced or the secure attempt may have delivered the request.
  const neural_router::BeforePlainAttempt before_plain =
      [](const core::ipc::IpcError* secure_failure) {
        // The pointer may be null, meaning there is no secure failure to report; the plain attempt
        // then goes ahead without this line.
        if (secure_failure != nullptr) {
          discovery_init_logger()->debug("ZRQN failed for {}, falling back to cleartext: {}",
                                         kDerivePublicKeyMethod, secure_failure->message());
        }
      };
  neural_router::ChannelResult answer = co_await neural_router::call_secure_then_plain(
      client, std::move(method), std::move(params), /*secure=*/true, before_plain);
  if (!answer) {
    // An answer that carried an error is shown as the provider put it; a request that did not
    // complete is shown without the transport's detail.
    const auto& detail = answer.error().detail;
    // JsonRpcError and MissingResult both mean a reply arrived, so its message is worth showing.
    // Other failures get the fixed text. In either case the step ends and the cached key is left
    // untouched.
    const bool answered = std::holds_alternative<core::ipc::IpcError::JsonRpcError>(detail) ||
                          std::holds_alternative<core::ipc::IpcError::MissingResult>(detail);
    const std::string reason =
        answered ? answer.error().message() : std::string("crypto.derive_public_key call failed");
    discovery_init_logger()->warn(
        "Failed to derive coordination key: {} — graph signing will require manual key", reason);
    co_return;
  }

  // if_object and if_contains return null instead of throwing, so a result that is not an object,
  // lacks the field or holds a non-string all end in the same warning.
  const boost::json::object* result = answer->result.if_object();
  const boost::json::value* key = result != nullptr ? result->if_contains("public_key") : nullptr;
  if (key == nullptr || !key->is_string()) {
    discovery_init_logger()->warn("crypto.derive_public_key response missing 'public_key' field");
    co_return;
  }
  std::string text(key->as_string());
  // Copied before the move below: key_prefix returns a view into `text`, which would no longer be
  // valid once the string has been moved into the cache.
  const std::string shown(key_prefix(text));
  server->coordination_public_key.write(
      [&](std::optional<std::string>& cached) { cached = std::move(text); });
  discovery_init_logger()->info("Coordination purpose key cached: {}…", shown);
}

}  // namespace halvex::neural_api_server
