/*
 * Follows a capability through the sources that can resolve it: the registry, a single rescan of
 * the socket directory, dotted registrations, categories, composites of several vantles, and
 * vantles found by name. The shared state is the router's registry, its rescan flag and a
 * process-wide table of registrations, which the fixture clears. Tests that need a fixed registry
 * first mark the rescan as done, then register providers, then discover; without the mark, a miss
 * would scan the socket directory and could add providers. Log lines show which source answered,
 * or that one was not tried.
 */
#include "routing/neural_router/discovery.hpp"

#include "core/socket_discovery/capability_domains.hpp"
#include "host/own_sockets.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/discovery_composite.hpp"
#include "routing/neural_router/router.hpp"
#include "routing/neural_router/router_test_support.hpp"
#include "support/bound_socket.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::neural_router {
namespace {

using router_testing::kRegistryLog;

using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;
using test_logs::LogCapture;
using test_support::run;

// The prefix scan reports to the registry logger, the category and domain steps to the plain
// discovery one, so a capture on the wrong name would see nothing of the step under test.
constexpr const char* kDiscoveryLog = "halvex_atomic_deploy::neural_router::discovery";
constexpr const char* kDiscoveryRegistryLog =
    "halvex_atomic_deploy::neural_router::discovery_registry";

// A router on an empty registry whose socket directories and vantle socket variables all point
// into the test's own directory, so that nothing outside it is found or probed.
class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest() {
    // These registrations are kept outside the router, so creating a new router would not clear
    // what an earlier test left.
    core::socket_discovery::capability_domains_testing::clear_registrations();
    // The process id goes into the family and user names, so socket paths built from them do not
    // coincide with those of another test process running at the same time.
    const std::string unique = "r4t" + std::to_string(::getpid());
    std::filesystem::create_directories(socket_dir());
    env_.set("HALVEX_SOCKET_DIR", socket_dir().string());
    env_.set("XDG_RUNTIME_DIR", temp_.file("xdg"));
    for (const char* name :
         {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      env_.set(name, temp_.file("home"));
    }
    env_.set("HALVEX_FAMILY_ID", unique);
    env_.unset("FAMILY_ID");
    env_.set("USER", unique);
    env_.unset("HALVEX_STRICT_DISCOVERY");
    // A vantle can be found through its own socket variable, so one inherited from the
    // surroundings would make a lookup succeed that is meant to fail.
    for (const char* name :
         {"FERROX_SOCKET", "LYRION_SOCKET", "CORLATH_SOCKET", "GRUBWICK_SOCKET"}) {
      env_.unset(name);
    }
    // Created last, once the environment no longer points outside the test's directory.
    router_ = NeuralRouter::create(unique, learned_routing::RoutingWeightStore::in_memory(),
                                   learned_routing::RoutingPerceptron());
  }

  std::filesystem::path socket_dir() const { return temp_.path() / "sockets"; }

  void register_unix(std::string capability, std::string vantle, std::string path,
                     std::string source = "test") {
    // The captures live in the lambda object, not in the coroutine's frame. The object is a
    // temporary that lasts to the end of this expression, which is enough because run returns only
    // when the coroutine has finished.
    run(io_, [&]() -> boost::asio::awaitable<bool> {
      co_await router_->register_unix_capability(capability, vantle, path, source);
      co_return true;
    }());
  }

  base::Result<DiscoveryResult> discover(std::string capability) {
    return run(io_, discover_capability(*router_, std::move(capability)));
  }

  // A file standing in for a socket that is never connected to.
  std::string touch(const std::string& name) {
    const std::string path = temp_.file(name);
    std::ofstream(path).put('\n');
    return path;
  }

  // Keeps order and repeats, both of which the tests compare.
  static std::vector<std::string> names_of(const DiscoveryResult& result) {
    std::vector<std::string> names;
    for (const auto& vantle : result.vantles) names.push_back(vantle.name.str());
    return names;
  }

  test_support::TempDir temp_;
  test_env::EnvScope env_;
  boost::asio::io_context io_;
  std::shared_ptr<NeuralRouter> router_;
};

// The socket path does not exist, yet the lone provider is still answered: an exact registration
// is taken as it stands. The unset rescan flag and the absence of warnings show that no later
// source was tried.
TEST_F(DiscoveryTest, RegistryHitAnswersAtOnceWithoutRescanOrFallback) {
  LogCapture log(kDiscoveryLog);
  register_unix("secure_http", "ferrox", "/nowhere/ferrox.sock");

  const auto result = discover("secure_http");

  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(names_of(*result), std::vector<std::string>{"ferrox"});
  EXPECT_EQ(result->vantles[0].capabilities, std::vector<std::string>{"secure_http"});
  EXPECT_EQ(result->primary_endpoint,
            types::TransportEndpoint(types::UnixSocket{"/nowhere/ferrox.sock"}));
  // The same name also stands for a composite, but a direct registration wins, so no atomic type
  // is given.
  EXPECT_FALSE(result->atomic_type);
  EXPECT_FALSE(router_->lazy_rescan_done());
  EXPECT_TRUE(log.has(info, "🔍 Discovering capability: secure_http"));
  EXPECT_EQ(log.count(warn, ""), 0u);
}

TEST_F(DiscoveryTest, PrefixScanAnswersADomainFromItsDottedRegistrations) {
  LogCapture log(kDiscoveryRegistryLog);
  router_->mark_lazy_rescan_done();
  register_unix("crypto.sign", "ferrox", "/nowhere/ferrox.sock");

  const auto result = discover("crypto");

  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(result->capability, "crypto");
  EXPECT_EQ(names_of(*result), std::vector<std::string>{"ferrox"});
  // The answer lists the domain that was asked for, not "crypto.sign", under which the vantle was
  // registered.
  EXPECT_EQ(result->vantles[0].capabilities, std::vector<std::string>{"crypto"});
  EXPECT_FALSE(result->atomic_type);
  EXPECT_TRUE(log.has(info, "   ✅ Prefix match: 'crypto' → ferrox (via 'crypto.*' scan)"));
}

TEST_F(DiscoveryTest, PrefixScanListsEachVantleOnce) {
  router_->mark_lazy_rescan_done();
  register_unix("storage.put", "corlath", "/nowhere/corlath.sock");
  register_unix("storage.get", "corlath", "/nowhere/corlath.sock");
  register_unix("storage.get", "vimble", "/nowhere/vimble.sock");
  register_unix("storage", "grubwick", "/nowhere/grubwick.sock");  // no dot: not a prefix match

  // Called directly, because discover would answer "storage" from its exact registration and never
  // reach the prefix scan.
  const auto result = run(io_, discover_by_prefix(*router_, "storage"));

  ASSERT_TRUE(result);
  auto names = names_of(*result);
  // The order in which the scan meets the registrations is not part of what is checked.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"corlath", "vimble"}));
  // The dot belongs to the prefix: "stor" begins every name above but is not followed by a dot in
  // any of them.
  EXPECT_FALSE(run(io_, discover_by_prefix(*router_, "stor")));
}

// With nothing under "crypto" or "crypto.", the name is mapped to the category "security". That
// takes in "security" itself and "security.sign" but not "security_x", where no dot follows.
TEST_F(DiscoveryTest, CategoryDiscoveryMapsACryptoNameToSecurityProviders) {
  LogCapture log(kDiscoveryLog);
  router_->mark_lazy_rescan_done();
  register_unix("security", "ferrox", "/nowhere/ferrox.sock");
  register_unix("security.sign", "ferrox", "/nowhere/ferrox.sock");
  register_unix("security_x", "dravik", "/nowhere/dravik.sock");

  const auto result = discover("crypto");

  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(result->capability, "crypto");
  // One item for each matching registration: unlike the prefix scan, the category step does not
  // merge repeats, so ferrox comes twice.
  EXPECT_EQ(names_of(*result), (std::vector<std::string>{"ferrox", "ferrox"}));
  for (const auto& vantle : result->vantles) {
    EXPECT_EQ(vantle.capabilities, std::vector<std::string>{"security"});
  }
  EXPECT_TRUE(
      log.has(warn, "   ⚠️  Capability not in registry, trying capability category discovery"));
}

TEST_F(DiscoveryTest, FailuresNameWhatIsMissing) {
  router_->mark_lazy_rescan_done();
  struct Case {
    std::string capability;
    bool registered;  // "crypto.sign" by ferrox
    std::string message;
  };
  // The wording tells which step gave up. "encryption" has a category, so the error names that
  // category, "security", instead of the name asked for; a name without one is reported itself,
  // along with what is registered.
  const std::vector<Case> cases = {
      // A category name never reaches the domain table.
      {"encryption", false,
       "No vantles found providing 'security' capability. Available capabilities: []"},
      {"zzz", true, R"(Capability 'zzz' not registered. Available: ["crypto.sign"])"},
      // Names are case-sensitive: neither a composite nor a category.
      {"SECURE_HTTP", false, "Capability 'SECURE_HTTP' not registered. Available: []"},
      {"AI", false, "Capability 'AI' not registered. Available: []"},
  };
  for (const auto& c : cases) {
    // Both stores are emptied for each case; a leftover "crypto.sign" would otherwise show up in
    // the next message's list of what is available.
    router_->update_capabilities([](CapabilityMap& map) { map.clear(); });
    core::socket_discovery::capability_domains_testing::clear_registrations();
    if (c.registered) register_unix("crypto.sign", "ferrox", "/nowhere/ferrox.sock");
    const auto result = discover(c.capability);
    ASSERT_FALSE(result) << c.capability;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST_F(DiscoveryTest, DomainFallbackFindsTheVantleByName) {
  LogCapture log(kDiscoveryLog);
  router_->mark_lazy_rescan_done();
  const std::string lyrion = touch("lyrion-socket");
  // The variable is how the vantle is found by name; no capability is registered, so the registry,
  // prefix and category steps have nothing to offer.
  env_.set("LYRION_SOCKET", lyrion);

  const auto result = discover("discovery.peers");

  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(result->capability, "discovery.peers");
  EXPECT_EQ(names_of(*result), std::vector<std::string>{"lyrion"});
  EXPECT_EQ(result->primary_endpoint, types::TransportEndpoint(types::UnixSocket{lyrion}));
  EXPECT_FALSE(result->atomic_type);
  EXPECT_TRUE(log.has(info, "   ⚠️  Using domain fallback: 'discovery.peers' → 'lyrion'"));
}

TEST_F(DiscoveryTest, LazyRescanRegistersWhatTheSocketDirectoryOffersOnce) {
  LogCapture log(kRegistryLog);
  const boost::json::value script = {
      {"methods",
       {{"capabilities.list", {{"result", {{"capabilities", {"storage.put", "storage.get"}}}}}}}}};
  // The provider's name is the file name up to the first dash, so this socket registers as
  // "corlath".
  const std::string corlath = (socket_dir() / "corlath-abc123.sock").string();
  auto standin = test_support::start_standin("corlath", corlath, script);
  // Not sockets: skipped by name, or probed and found silent, or skipped as our own socket,
  // whether its name tells it or only the record of what this process serves.
  for (const char* name :
       {"notes.txt", "x.SOCK", "mute.sock", "neural-api-own.sock", "gate.sock"}) {
    std::ofstream((socket_dir() / name).string()).put('\n');
  }
  // Nothing in the name "gate.sock" marks it as our own, so the claim must be in place before the
  // scan and stay until it is over.
  const host::OwnSocketClaim served(socket_dir() / "gate.sock");
  // Another family's Neural API answers with every capability it routes: never a provider.
  auto other_server = test_support::start_standin(
      "lyrion", (socket_dir() / "neural-api-other.sock").string(),
      boost::json::value{
          {"methods",
           {{"capabilities.list", {{"result", {{"capabilities", {"storage.get", "relay"}}}}}}}}});

  // The first look misses, the rescan registers what it finds, and the same call then answers from
  // the registry.
  const auto result = discover("storage.get");

  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(names_of(*result), std::vector<std::string>{"corlath"});
  // Not the capability asked for: the scan registers everything a vantle reports, not just what
  // would satisfy the current miss.
  const auto providers = run(io_, router_->providers_of("storage.put"));
  ASSERT_TRUE(providers);
  ASSERT_EQ(providers->size(), 1u);
  EXPECT_EQ((*providers)[0].vantle_name, "corlath");
  EXPECT_EQ((*providers)[0].source, "lazy-rescan");
  EXPECT_EQ((*providers)[0].endpoint, types::TransportEndpoint(types::UnixSocket{corlath}));
  EXPECT_TRUE(log.has(info, "   🔍 Lazy rescan discovered corlath — 2 capabilities"));
  EXPECT_TRUE(log.has(info, "✅ Lazy rescan registered 2 new capabilities"));
  // This line proves that the silent file was probed. The two names below would have left the same
  // line had they been probed; "neural" is what "neural-api-own.sock" is cut down to.
  EXPECT_TRUE(log.has(debug, "   mute — no capabilities during lazy rescan"));
  EXPECT_FALSE(log.contains("neural — no capabilities"));
  EXPECT_FALSE(log.contains("gate — no capabilities"));
  // "relay" is offered only by the other Neural API, so its absence shows that none of that reply
  // was taken, not merely the capability it shares with corlath.
  EXPECT_FALSE(run(io_, router_->providers_of("relay")));

  // Later misses do not rescan until the flag is re-armed.
  log.clear();
  EXPECT_FALSE(discover("nothing.here"));
  EXPECT_EQ(run(io_, lazy_rescan(*router_)), 0u);
  EXPECT_EQ(log.count(info, "🔄 Lazy rescan"), 0u);
  EXPECT_EQ(run(io_, router_->providers_of("storage.put"))->size(), 1u);

  router_->reset_lazy_rescan();
  // The count is of what this scan registers, so it is 2 again although both capabilities are
  // already in the registry.
  EXPECT_EQ(run(io_, lazy_rescan(*router_)), 2u);
}

TEST_F(DiscoveryTest, TowerComposesFerroxAndLyrionFoundByName) {
  router_->mark_lazy_rescan_done();
  // Both sockets lie outside the scanned directory and are reachable only through the variables
  // set below.
  const std::string ferrox = temp_.file("ferrox.sock");
  const std::string lyrion = temp_.file("lyrion.sock");
  auto ferrox_standin = test_support::start_standin("ferrox", ferrox);
  auto lyrion_standin = test_support::start_standin("lyrion", lyrion);
  env_.set("FERROX_SOCKET", ferrox);
  env_.set("LYRION_SOCKET", lyrion);

  // Every secure-HTTP name answers the Tower unchanged.
  for (const char* name : {"secure_http", "http.request", "http.get", "http.post"}) {
    const auto result = discover(name);
    ASSERT_TRUE(result) << name << ": " << result.error().full();
    EXPECT_EQ(result->capability, "secure_http");
    EXPECT_EQ(result->atomic_type, AtomicType::Tower);
    EXPECT_EQ(names_of(*result), (std::vector<std::string>{"ferrox", "lyrion"}));
    // Lyrion is the entry point of the pair, although ferrox is listed first.
    EXPECT_EQ(result->primary_endpoint, types::TransportEndpoint(types::UnixSocket{lyrion}));
  }
}

TEST_F(DiscoveryTest, NestAndNodeAddTheirThirdProviderToTheTower) {
  router_->mark_lazy_rescan_done();
  register_unix("security", "ferrox", "/nowhere/ferrox.sock");
  register_unix("discovery", "lyrion", "/nowhere/lyrion.sock");
  register_unix("storage", "corlath", "/nowhere/corlath.sock");

  const auto nest = discover("secure_storage");
  ASSERT_TRUE(nest) << nest.error().full();
  EXPECT_EQ(nest->capability, "secure_storage");
  EXPECT_EQ(nest->atomic_type, AtomicType::Nest);
  // The Tower's two come first and the added provider last, and it is the added one whose endpoint
  // becomes the primary.
  EXPECT_EQ(names_of(*nest), (std::vector<std::string>{"ferrox", "lyrion", "corlath"}));
  EXPECT_EQ(nest->primary_endpoint,
            types::TransportEndpoint(types::UnixSocket{"/nowhere/corlath.sock"}));

  // No compute provider anywhere: the Node context wraps the lookup's own error.
  const auto node = discover("secure_compute");
  ASSERT_FALSE(node);
  // Guards the index below: the chain runs from the outermost message inward, so the lookup's own
  // error is the second item.
  ASSERT_GE(node.error().chain().size(), 2u);
  EXPECT_EQ(node.error().message(), "Node Atomic requires a vantle with 'compute' capability");
  // Searching backwards from position 0 can match only at the start, so this compares the
  // beginning and leaves open the places tried, which depend on the test's directory.
  EXPECT_EQ(node.error().chain()[1].rfind("Vantle 'grubwick' not found: tried ", 0), 0u)
      << node.error().full();
}

TEST_F(DiscoveryTest, NestWithoutSecurityFailsWithTheTowersError) {
  router_->mark_lazy_rescan_done();
  // Storage is the only thing registered, so the Tower part fails first, and its message comes
  // through as the outermost one.
  register_unix("storage", "corlath", "/nowhere/corlath.sock");

  const auto nest = discover("secure_storage");

  ASSERT_FALSE(nest);
  EXPECT_EQ(nest.error().message(), "Roduv Ozuvuz requires a vantle with 'security' capability");
}

// Every source that chooses among several registered providers passes over those whose socket is
// gone while another's is there, and takes them as not healthy.
TEST_F(DiscoveryTest, EveryChoiceAmongProvidersPassesOverThoseWhoseSocketIsGone) {
  router_->mark_lazy_rescan_done();
  const std::string live = temp_.file("kestrum.sock");
  // Puts a real socket at the live path, while nothing is ever bound at the other one.
  test_support::BoundSocket socket(live, true);
  const std::string gone = temp_.file("lyrion.sock");
  // The vantle whose socket is gone is registered first each time, so going by registration order
  // alone would pick the wrong one. Each capability feeds a different source: "mesh.peers" the
  // prefix scan, "security" the category, "relay" the fallback mapping.
  for (const char* capability : {"mesh.peers", "security", "relay"}) {
    register_unix(capability, "lyrion", gone);
    register_unix(capability, "kestrum", live);
  }
  const types::TransportEndpoint live_endpoint = types::UnixSocket{live};

  // "mesh" by its dotted registrations, "crypto" by its category.
  for (const char* asked : {"mesh", "crypto"}) {
    const auto result = discover(asked);
    ASSERT_TRUE(result) << asked << ": " << result.error().full();
    EXPECT_EQ(result->primary_endpoint, live_endpoint) << asked;
    // The provider without a socket is moved behind the live one and marked, not dropped from the
    // list.
    EXPECT_EQ(names_of(*result), (std::vector<std::string>{"kestrum", "lyrion"})) << asked;
    EXPECT_TRUE(result->vantles[0].healthy) << asked;
    EXPECT_FALSE(result->vantles[1].healthy) << asked;
  }

  // Asked of the mapping directly, as discover would look up the exact registration first.
  const auto relay = run(io_, discover_with_fallback_mapping(*router_, "relay"));
  ASSERT_TRUE(relay) << relay.error().full();
  EXPECT_EQ(relay->name, "kestrum");
  EXPECT_EQ(relay->endpoint, live_endpoint);
  EXPECT_TRUE(relay->healthy);

  // With no socket there at all, the choice is made as ever, and shown as not healthy.
  register_unix("stun", "lyrion", gone);
  register_unix("stun", "ombrel", temp_.file("ombrel.sock"));
  const auto stun = run(io_, discover_with_fallback_mapping(*router_, "stun"));
  ASSERT_TRUE(stun) << stun.error().full();
  // With nothing to prefer between the two, the one registered first is kept; a caller has to look
  // at the healthy flag to learn that its socket is not there.
  EXPECT_EQ(stun->name, "lyrion");
  EXPECT_FALSE(stun->healthy);
}

TEST(CategoryForCapability, FollowsTheTableExactly) {
  // Names are looked up whole, not by their beginning: "crypto.sign" has a category while
  // "crypto.verify" has none. Case counts too, so "AI" finds nothing, and neither does the empty
  // name.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"ai.text_generation", "ai"}, {"activation", "math"},          {"spirv", "shader"},
      {"crypto.sign", "security"},  {"crypto_sign", "security"},     {"workload", "compute"},
      {"discovery", "discovery"},   {"crypto.verify", std::nullopt}, {"AI", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, category] : cases) {
    EXPECT_EQ(category_for_capability(name), category) << name;
  }
}

}  // namespace
}  // namespace halvex::neural_router
