/*
 * Runs load_translations_from_graph against a recording router and a real shared registry. Each
 * node can feed two outputs: its capability categories become router registrations with an
 * endpoint, and its provided capabilities become registry translations with a socket path. The
 * fixture resets process-wide state, load drives the coroutine to its end, and the tests then read
 * both outputs and the log. Domain registrations and the TCP port counter outlive a single load,
 * so expected values depend on that reset.
 */
#include "routing/capability_translation/graph_translations.hpp"

#include "core/socket_discovery/capability_domains.hpp"
#include "host/provider_socket.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::capability_translation {
namespace {

using test_logs::LogCapture;

// Tests turn this into a std::string with braces because LogCapture
// logs(std::string(kGraphLogger)) would declare a function, not a variable.
constexpr std::string_view kGraphLogger = "capability_translation::translation_loader";

// Fields follow the parameter order of register_capability, since the router fills them by
// position. The defaulted comparison lets a whole list of calls be checked at once, including
// order and endpoint.
struct Registration {
  std::string capability;
  std::string vantle;
  types::TransportEndpoint endpoint;
  std::string source;
  friend bool operator==(const Registration&, const Registration&) = default;
};

class RecordingRouter : public CapabilityRouter {
 public:
  // An awaitable does not start until it is awaited, so a call is recorded only if the loader
  // awaits it. The by-value parameters live in the coroutine frame until then.
  boost::asio::awaitable<void> register_capability(std::string capability, std::string vantle_name,
                                                   types::TransportEndpoint endpoint,
                                                   std::string source) override {
    calls.push_back(
        {std::move(capability), std::move(vantle_name), std::move(endpoint), std::move(source)});
    co_return;
  }
  std::vector<Registration> calls;
};

class GraphTranslations : public ::testing::Test {
 protected:
  // Clears what would leak between tests in one process: port expectations start at 9900, the
  // quantum mapping made by one test must not reach another, and an outside bind address would
  // replace the expected 127.0.0.1.
  GraphTranslations() {
    env_.set("HALVEX_SOCKET_DIR", dir_.path().string());
    env_.unset("HALVEX_BIND_ADDRESS");
    for (const char* name : {"FERROX_SOCKET", "ALPHA_SOCKET", "BETA_SOCKET", "OTHER_SOCKET"}) {
      env_.unset(name);
    }
    core::socket_discovery::capability_domains_testing::clear_registrations();
    graph_translations_testing::reset_tcp_port_counter();
    target_.family_id = "fam";
    target_.registry = std::make_shared<SharedTranslationRegistry>();
    target_.router = router_;
  }

  void load(DeclaringGraph graph) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, load_translations_from_graph(target_, std::move(graph)),
                                      boost::asio::use_future);
    // The coroutine runs on this thread, so calling get before run would wait forever. get also
    // rethrows an exception from the loader, which fails the test instead of being lost.
    io.run();
    done.get();
  }

  // A copy of the record, or none.
  std::optional<CapabilityTranslation> translation(std::string_view semantic) const {
    // The copy is made inside the callback because found points into the registry, where a later
    // registration can replace the record. The explicit return type is needed since the two
    // returns differ in type.
    return target_.registry->read(
        [&](const TranslationRegistry& registry) -> std::optional<CapabilityTranslation> {
          const auto* found = registry.find(semantic);
          if (found == nullptr) return std::nullopt;
          return *found;
        });
  }
  std::size_t translation_count() const {
    return target_.registry->read(
        [](const TranslationRegistry& registry) { return registry.list_all().size(); });
  }
  static std::string socket_of(std::string_view provider, std::string_view family = "fam") {
    return host::resolve_vantle_socket(provider, family);
  }

  test_env::EnvScope env_;
  test_env::TempDir dir_;
  std::shared_ptr<RecordingRouter> router_ = std::make_shared<RecordingRouter>();
  GraphTranslationTarget target_;
};

// Omitting provided differs from passing an empty map: the loader logs "has capabilities_provided:
// false" for the former. No selector is set, so the node provides under its id unless a test adds
// one.
DeclaringNode node(std::string id, std::vector<std::string> capabilities,
                   std::optional<std::map<std::string, std::string>> provided = std::nullopt) {
  DeclaringNode n;
  n.id = std::move(id);
  n.capabilities = std::move(capabilities);
  n.capabilities_provided = std::move(provided);
  return n;
}

TEST_F(GraphTranslations, EmptyGraphLogsThatItFoundNothing) {
  LogCapture logs(std::string{kGraphLogger});
  load({"empty-graph", {}});
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "🔧 load_translations_from_graph called for graph with 0 nodes"));
  EXPECT_TRUE(logs.has(spdlog::level::debug,
                       "⚠️  No capability translations found in graph "
                       "empty-graph"));
  EXPECT_TRUE(router_->calls.empty());
}

TEST_F(GraphTranslations, NodeWithoutSelectorProvidesUnderItsId) {
  LogCapture logs(std::string{kGraphLogger});
  auto n = node(
      "alpha", {"crypto", "security"},
      std::map<std::string, std::string>{{"crypto.encrypt", "crypto.chacha20_poly1305_encrypt"},
                                         {"crypto.ecdh_derive", "crypto.x25519_derive_secret"}});
  // Mappings are matched by provided name. crypto.ecdh_derive gets its two renames, crypto.encrypt
  // has none and stores an empty map, and crypto.unlisted is not provided, so its mapping creates
  // no translation.
  n.parameter_mappings = std::map<std::string, ParamMappings>{
      {"crypto.ecdh_derive", {{"private_key", "our_secret"}, {"public_key", "their_public"}}},
      {"crypto.unlisted", {{"a", "b"}}}};
  load({"g1", {n}});

  const std::string socket = socket_of("alpha");
  EXPECT_EQ(router_->calls,
            (std::vector<Registration>{
                {"crypto", "alpha", types::UnixSocket{socket}, "graph_translation"},
                {"security", "alpha", types::UnixSocket{socket}, "graph_translation"}}));
  ASSERT_EQ(translation_count(), 2u);
  const auto encrypt = translation("crypto.encrypt");
  ASSERT_TRUE(encrypt);
  EXPECT_EQ(encrypt->provider, "alpha");
  EXPECT_EQ(encrypt->method, "crypto.chacha20_poly1305_encrypt");
  EXPECT_EQ(encrypt->socket, socket);
  EXPECT_TRUE(encrypt->param_mappings.empty());
  EXPECT_EQ(translation("crypto.ecdh_derive")->param_mappings,
            (ParamMappings{{"private_key", "our_secret"}, {"public_key", "their_public"}}));
  EXPECT_FALSE(translation("crypto.unlisted"));

  EXPECT_TRUE(logs.has(spdlog::level::debug,
                       "   Checking node: alpha (capabilities: [\"crypto\", \"security\"], has "
                       "capabilities_provided: true)"));
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "📝 Registering capability category: crypto → alpha @ " + socket));
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "📝 Loading translation from graph: crypto.ecdh_derive "
                       "→ crypto.x25519_derive_secret (alpha @ " +
                           socket + ") with param mappings"));
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "📝 Loading translation from graph: crypto.encrypt → "
                       "crypto.chacha20_poly1305_encrypt (alpha @ " +
                           socket + ") "));
  EXPECT_TRUE(logs.has(spdlog::level::info, "✅ Loaded 2 capability translations from graph g1"));
}

TEST_F(GraphTranslations, SelectorChoosesTheProvider) {
  core::socket_discovery::register_capability_domain("quantum", "qubix");
  struct Case {
    std::optional<std::string> by_capability;
    std::optional<std::string> by_name;
    std::optional<std::string> provider;  // none: the node contributes nothing
  };
  // A capability is tried before a name, so quantum gives qubix although beta is named. An
  // unmapped capability becomes the provider name itself, with a warning. A name is taken as
  // given, even when empty. A selector with neither field makes the node contribute nothing,
  // unlike a node without a selector, which uses its id.
  const std::vector<Case> cases = {
      {"quantum", "beta", "qubix"},
      {"unmapped-capability", std::nullopt, "unmapped-capability"},
      {std::nullopt, "beta", "beta"},
      {std::nullopt, "", ""},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    LogCapture logs(std::string{kGraphLogger});
    // Both outputs start empty for each case. Otherwise x.op from an earlier case would still be
    // found, and the case without a provider could not show that nothing was added.
    router_->calls.clear();
    target_.registry = std::make_shared<SharedTranslationRegistry>();
    auto n = node("node-id", {"cat"}, std::map<std::string, std::string>{{"x.op", "op"}});
    n.vantle = VantleSelector{c.by_capability, c.by_name};
    load({"g", {n}});
    if (!c.provider) {
      EXPECT_TRUE(router_->calls.empty());
      EXPECT_EQ(translation_count(), 0u);
      continue;
    }
    ASSERT_EQ(router_->calls.size(), 1u);
    EXPECT_EQ(router_->calls[0].vantle, *c.provider);
    EXPECT_EQ(translation("x.op")->provider, *c.provider);
    if (c.by_capability == "quantum") {
      EXPECT_TRUE(
          logs.has(spdlog::level::debug, "   Resolved capability 'quantum' to vantle 'qubix'"));
    }
    if (c.by_capability == "unmapped-capability") {
      EXPECT_TRUE(logs.has(spdlog::level::warn,
                           "   No domain mapping for capability "
                           "'unmapped-capability', using as vantle name"));
    }
  }
}

TEST_F(GraphTranslations, CategoriesAndTranslationsAreIndependent) {
  LogCapture logs(std::string{kGraphLogger});
  load({"g",
        {node("only-translations", {}, std::map<std::string, std::string>{{"a.b", "ab"}}),
         node("only-categories", {"storage"}),
         node("empty-provided", {}, std::map<std::string, std::string>{})}});
  // Three nodes give one registration and one translation: a node may have either kind without the
  // other, and an empty map adds nothing.
  ASSERT_EQ(router_->calls.size(), 1u);
  EXPECT_EQ(router_->calls[0].vantle, "only-categories");
  EXPECT_EQ(translation_count(), 1u);
  EXPECT_EQ(translation("a.b")->provider, "only-translations");
  EXPECT_TRUE(logs.has(spdlog::level::info, "✅ Loaded 1 capability translations from graph g"));
  EXPECT_TRUE(logs.has(spdlog::level::debug,
                       "   Checking node: only-categories (capabilities: [\"storage\"], has "
                       "capabilities_provided: false)"));
}

TEST_F(GraphTranslations, NodeFamilyComesFromAStringParameterOtherThanThePlaceholder) {
  struct Case {
    std::optional<boost::json::object> params;
    std::string family;
  };
  // Only a string other than the literal placeholder overrides the target's family. Missing
  // parameters, an empty object, the unexpanded text and the number 42 all fall back to fam.
  const std::vector<Case> cases = {
      {std::nullopt, "fam"},
      {boost::json::object{}, "fam"},
      {boost::json::object{{"family_id", "${FAMILY_ID}"}}, "fam"},
      {boost::json::object{{"family_id", 42}}, "fam"},
      {boost::json::object{{"family_id", "other"}}, "other"},
  };
  for (const auto& c : cases) {
    auto n = node("beta", {"cat"});
    n.operation_params = c.params;
    EXPECT_EQ(node_family_id(target_, n), c.family);
  }
  // A full load shows that the node's family reaches both outputs, the translation's socket and
  // the router's endpoint.
  auto n = node("beta", {"cat"}, std::map<std::string, std::string>{{"b.op", "op"}});
  n.operation_params = boost::json::object{{"family_id", "other"}};
  load({"g", {n}});
  EXPECT_EQ(translation("b.op")->socket, socket_of("beta", "other"));
  EXPECT_EQ(router_->calls.at(0).endpoint,
            types::TransportEndpoint(types::UnixSocket{socket_of("beta", "other")}));
}

TEST_F(GraphTranslations, TcpOnlyGivesEveryCategoryTheNextPort) {
  target_.tcp_only = true;
  LogCapture logs(std::string{kGraphLogger});
  load({"g1",
        {node("alpha", {"a", "b"}, std::map<std::string, std::string>{{"a.x", "x"}}),
         node("beta", {"c"})}});
  env_.set("HALVEX_BIND_ADDRESS", "10.0.0.7");
  load({"g2", {node("gamma", {"d"})}});

  // Each category takes one port, also when two share a node, and the counter carries on across
  // loads: 9900 and 9901 for alpha, 9902 for beta, 9903 for gamma. The translation a.x takes none.
  // The bind address is read during loading, so changing it between the graphs affects gamma
  // alone.
  const std::vector<Registration> expected = {
      {"a", "alpha", types::TcpSocket{"127.0.0.1", 9900}, "graph_translation_tcp"},
      {"b", "alpha", types::TcpSocket{"127.0.0.1", 9901}, "graph_translation_tcp"},
      {"c", "beta", types::TcpSocket{"127.0.0.1", 9902}, "graph_translation_tcp"},
      {"d", "gamma", types::TcpSocket{"10.0.0.7", 9903}, "graph_translation_tcp"},
  };
  EXPECT_EQ(router_->calls, expected);
  // TCP mode changes the router's endpoints, while the translation keeps its resolved socket path.
  EXPECT_EQ(translation("a.x")->socket, socket_of("alpha"));
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "📝 Registering capability category: b → alpha @ tcp://127.0.0.1:9901"));
}

TEST_F(GraphTranslations, KavrelFlagFollowsTheDomainOfADottedName) {
  // The flag is looked up by the part before the dot. crypto.encrypt finds true, storage.put finds
  // false, and ai.query finds no entry and stays false. plain has no dot, so its own true entry is
  // not applied.
  target_.registry->write([](TranslationRegistry& registry) {
    registry.kavrel_domains()["crypto"] = true;
    registry.kavrel_domains()["plain"] = true;
    registry.kavrel_domains()["storage"] = false;
  });
  load({"g",
        {node("alpha", {},
              std::map<std::string, std::string>{{"crypto.encrypt", "enc"},
                                                 {"plain", "p"},
                                                 {"storage.put", "put"},
                                                 {"ai.query", "q"}})}});
  EXPECT_TRUE(translation("crypto.encrypt")->kavrel);
  EXPECT_FALSE(translation("plain")->kavrel);
  EXPECT_FALSE(translation("storage.put")->kavrel);
  EXPECT_FALSE(translation("ai.query")->kavrel);
}

TEST_F(GraphTranslations, LaterDeclarationsReplaceEarlierOnesAndCountEach) {
  LogCapture logs(std::string{kGraphLogger});
  target_.registry->write([](TranslationRegistry& registry) {
    registry.register_translation("a.b", "builtin", "old", "s", std::nullopt, false);
  });
  load({"g",
        {node("alpha", {}, std::map<std::string, std::string>{{"a.b", "first"}}),
         node("beta", {}, std::map<std::string, std::string>{{"a.b", "second"}})}});
  // Nodes are applied in graph order: alpha's "first" replaces the builtin record and beta's
  // "second" replaces that. The log says 2 because it counts registrations, though one record is
  // left.
  EXPECT_EQ(translation("a.b")->provider, "beta");
  EXPECT_EQ(translation("a.b")->method, "second");
  EXPECT_TRUE(logs.has(spdlog::level::info, "✅ Loaded 2 capability translations from graph g"));
}

}  // namespace
}  // namespace halvex::capability_translation
