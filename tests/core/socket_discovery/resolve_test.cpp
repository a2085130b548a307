/*
 * Runs lookups by vantle name and by capability to their end and checks which source gave the
 * answer. Each test plants candidates in a layout of directories, environment variables, manifests
 * and a registry server, so the order of the steps shows in the source field. Several tests put a
 * worse candidate at an earlier step, which proves that the order decides and not the quality of
 * the find. The engine's cache is checked as well, since a stored answer is returned ahead of a
 * new search.
 */
#include "core/socket_discovery/engine.hpp"
#include "core/socket_discovery/internal/resolve_by_name.hpp"

#include "core/socket_discovery/discovery_harness.hpp"
#include "core/socket_discovery/discovery_log_targets.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvex::core::socket_discovery {
namespace {

using testing::cache_entry;
using testing::RegistryReply;
using testing::RegistryServer;
using testing::run;
using testing::UnixListener;
using types::TransportEndpoint;
using Kind = DiscoverySource::Kind;
namespace fs = std::filesystem;

using testing::kEngineTarget;
using testing::kRegistryTarget;

// GoogleTest builds a new fixture for each test, so the layout and both log captures start afresh,
// while the io_context is shared between tests. Servers and listeners are created on that same
// context, so the run that drives a lookup also lets them do their work.
class Resolve : public ::testing::Test {
 protected:
  std::optional<DiscoveryResult> by_name(const SocketDiscovery& engine, const std::string& name) {
    return run(io_, resolve_vantle(engine, name));
  }
  std::optional<DiscoveryResult> by_capability(const SocketDiscovery& engine,
                                               const std::string& capability) {
    return run(io_, discover_capability(engine, capability));
  }
  // The family is part of the file name: for ferrox in a family f1 this gives ferrox-f1.sock in
  // the runtime socket directory.
  fs::path family_socket(std::string_view vantle) const {
    return layout_.socket_dir() / fmt::format("{}-{}.sock", vantle, layout_.family());
  }

  testing::DiscoveryLayout layout_;
  boost::asio::io_context& io_ = testing::shared_io();
  test_logs::LogCapture engine_logs_{kEngineTarget};
  test_logs::LogCapture registry_logs_{kRegistryTarget};
};

TEST_F(Resolve, EnvironmentHintWinsOverALiveRuntimeSocket) {
  UnixListener live(io_, family_socket("ferrox").string());
  const fs::path hinted = layout_.root() / "hinted.sock";
  // An empty plain file is enough, because a path from the environment only has to exist; the one
  // candidate with a listener loses here.
  test_env::write_file(hinted, "");
  layout_.env().set("FERROX_SOCKET", hinted.string());
  const auto found = by_name(layout_.engine(), "ferrox");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, DiscoverySource::environment("FERROX_SOCKET"));
  EXPECT_EQ(found->socket_path, hinted);
}

TEST_F(Resolve, AStaleRuntimeFileWinsOverALiveManifest) {
  test_env::write_file(family_socket("ferrox"), "");  // exists, nobody listens
  const fs::path live_path = layout_.root() / "ferrox-live.sock";
  // Only the manifest's socket has a listener. If the runtime step tried to connect before
  // answering, the lookup would move on to the manifest and the source below would differ.
  UnixListener live(io_, live_path.string());
  testing::DiscoveryLayout::write_manifest(
      layout_.run_dir(), "ferrox",
      fmt::format(R"({{"vantle":"ferrox","socket":"{}","capabilities":["crypto"]}})",
                  live_path.string()));
  const auto found = by_name(layout_.engine(), "ferrox");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, DiscoverySource::of(Kind::XdgRuntime));
  EXPECT_EQ(found->socket_path, family_socket("ferrox"));
}

TEST_F(Resolve, WithEverySwitchOffOnlyManifestsAndTheRegistryFileAreAsked) {
  SocketDiscovery engine = layout_.engine();
  engine.env_lookup = engine.xdg_probe = engine.fallback_dir_probe = engine.cache_enabled = false;
  // Places the switched-off steps would have found.
  test_env::write_file(family_socket("ferrox"), "");
  UnixListener fallback(io_, (layout_.fallback() / "ferrox.sock").string());

  // Neither the stale file nor the listening fallback socket is seen, so the lookup ends in the
  // warning for a miss.
  EXPECT_FALSE(by_name(engine, "ferrox"));
  EXPECT_TRUE(engine_logs_.has(spdlog::level::warn, "Socket not found for vantle: ferrox"));

  const fs::path live_path = layout_.root() / "ferrox-live.sock";
  UnixListener live(io_, live_path.string());
  // The entry spells the name Ferrox while the lookup asks for ferrox, so the match must ignore
  // case. The doubled braces are how fmt writes literal ones.
  test_env::write_file(
      layout_.socket_dir() / "socket-registry.json",
      fmt::format(
          R"({{"entries":[{{"vantle":"Ferrox","socket":"{}","capabilities":["crypto"]}}]}})",
          live_path.string()));
  const auto found = by_name(engine, "ferrox");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, DiscoverySource::of(Kind::RegistryFile));
  EXPECT_EQ(found->capabilities, std::vector<std::string>{"crypto"});
  EXPECT_TRUE(engine.cache->entries.empty()) << "nothing is stored with the cache off";
}

TEST_F(Resolve, AnswersAreCachedUnderTheNameKeyAndMissesAreNot) {
  SocketDiscovery engine = layout_.engine();
  EXPECT_FALSE(by_name(engine, "lyrion"));
  // A stored miss would hide the vantle that starts next until the entry ran out.
  EXPECT_TRUE(engine.cache->entries.empty());

  // The vantle starts: the next call finds it.
  auto listener = std::make_unique<UnixListener>(io_, family_socket("lyrion").string());
  const auto found = by_name(engine, "lyrion");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, std::optional<base::SharedText>("lyrion"));
  // The prefix keeps names apart from capabilities, which are stored as capability: plus the word,
  // so a vantle and a capability with the same word cannot overwrite each other.
  ASSERT_TRUE(cache_entry(engine, "vantle:lyrion"));
  EXPECT_FALSE(cache_entry(engine, "endpoint:lyrion"));

  // Gone again, but the cached answer stands for its lifetime.
  listener.reset();
  // With neither listener nor file left, a new search would miss, so the equal answer below can
  // only come from the cache.
  fs::remove(family_socket("lyrion"));
  engine_logs_.clear();
  EXPECT_EQ(by_name(engine, "lyrion"), found);
  // The expected text stops before the age, which varies between runs.
  EXPECT_EQ(engine_logs_.count(spdlog::level::debug, "Cache hit for vantle:lyrion (age: "), 1u);
}

TEST_F(Resolve, TheDiscoveryRegistryIsAskedLast) {
  const fs::path registry = layout_.root() / "neural-api.sock";
  RegistryServer server(
      io_, registry,
      RegistryReply::answer(R"({"result":{"socket_path":"/run/l.sock","capabilities":["mesh"]}})"));
  SocketDiscovery engine = layout_.engine();
  engine.registry_query = true;
  engine.neural_api_socket = registry;
  // Nothing is planted for lyrion in a file, variable or manifest, so the search runs through to
  // the registry.
  const auto found = by_name(engine, "lyrion");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, DiscoverySource::of(Kind::Registry));
  // The path in the reply is taken as given; the test never creates /run/l.sock.
  EXPECT_EQ(found->endpoint, TransportEndpoint(types::UnixSocket{"/run/l.sock"}));
  EXPECT_EQ(found->capabilities, std::vector<std::string>{"mesh"});
  EXPECT_EQ(found->name, std::optional<base::SharedText>("lyrion"));
}

TEST_F(Resolve, CapabilitySocketAnswersWithoutResolvingTheProvider) {
  // Both a socket named after the capability and a file for its default provider exist; the first
  // must win.
  UnixListener crypto(io_, (layout_.socket_dir() / "crypto.sock").string());
  test_env::write_file(family_socket("ferrox"), "");
  SocketDiscovery engine = layout_.engine();
  const auto found = by_capability(engine, "crypto");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, DiscoverySource::of(Kind::XdgRuntime));
  EXPECT_EQ(found->socket_path, layout_.socket_dir() / "crypto.sock");
  // A socket found by capability does not tell which vantle owns it or what else it offers, so
  // both fields stay empty.
  EXPECT_FALSE(found->name);
  EXPECT_TRUE(found->capabilities.empty());
  EXPECT_TRUE(cache_entry(engine, "capability:crypto"));
  // An entry here would show that the provider had been resolved along the way.
  EXPECT_FALSE(cache_entry(engine, "vantle:ferrox"));
}

TEST_F(Resolve, DefaultProviderIsResolvedByNameAndCachedUnderBothKeys) {
  // There is no crypto.sock this time, so the search turns to ferrox, the default provider for
  // crypto. That inner lookup by name stores its own entry, which is why the answer ends up under
  // two keys.
  test_env::write_file(family_socket("ferrox"), "");
  SocketDiscovery engine = layout_.engine();
  const auto found = by_capability(engine, "crypto");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, DiscoverySource::of(Kind::XdgRuntime));
  EXPECT_EQ(found->socket_path, family_socket("ferrox"));
  EXPECT_EQ(found->name, std::optional<base::SharedText>("ferrox"));
  EXPECT_EQ(cache_entry(engine, "capability:crypto")->result, *found);
  EXPECT_EQ(cache_entry(engine, "vantle:ferrox")->result, *found);
}

TEST_F(Resolve, StrictDiscoverySkipsTheDefaultProvider) {
  test_env::write_file(family_socket("ferrox"), "");
  // The files are the same as in the test above, where ferrox is found; only this variable turns
  // the answer into a miss.
  layout_.env().set("HALVEX_STRICT_DISCOVERY", "1");
  SocketDiscovery engine = layout_.engine();
  EXPECT_FALSE(by_capability(engine, "crypto"));
  EXPECT_TRUE(engine_logs_.has(
      spdlog::level::warn,
      "Socket not found for capability 'crypto'. Start a vantle or set CRYPTO_SOCKET"));
  EXPECT_TRUE(engine.cache->entries.empty());
}

TEST_F(Resolve, RegistryAnswersForACapability) {
  struct Case {
    const char* result;
    std::optional<TransportEndpoint> endpoint;  // none: the step yields nothing
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {R"({"primary_socket":"/run/x.sock","vantles":[{"name":"ferrox"},{"name":"other"}]})",
       TransportEndpoint(types::UnixSocket{"/run/x.sock"}), "ferrox"},
      {R"({"primary_endpoint":"not-an-endpoint","provider":"corlath"})",
       TransportEndpoint(types::UnixSocket{"not-an-endpoint"}), "corlath"},
      {R"({"primary_endpoint":"@weather-main","vantles":[],"provider":"sky"})",
       TransportEndpoint(types::AbstractSocket{"weather-main"}), "sky"},
      {R"({"primary_endpoint":5,"primary_socket":"/x.sock","tcp_endpoint":"127.0.0.1:9000"})",
       TransportEndpoint(types::TcpSocket{"127.0.0.1", 9000}), std::nullopt},
      {R"({"primary_endpoint":null,"tcp_endpoint":"nonsense"})", std::nullopt, std::nullopt},
      {R"({"provider":"sky"})", std::nullopt, std::nullopt},
  };
  const fs::path registry = layout_.root() / "neural-api.sock";
  for (const auto& c : cases) {
    // The case text is an argument, so its own braces need no doubling: {"provider":"sky"} is sent
    // as {"result":{"provider":"sky"}}.
    RegistryServer server(io_, registry,
                          RegistryReply::answer(fmt::format(R"({{"result":{}}})", c.result)));
    // Each case asks for the same capability, so an engine kept from the case before could answer
    // from its cache and the server would see no request.
    SocketDiscovery engine = layout_.engine();
    engine.registry_query = true;
    engine.neural_api_socket = registry;
    engine_logs_.clear();
    // A capability outside the table: no default provider to resolve first.
    const auto found = by_capability(engine, "weather");
    ASSERT_EQ(found.has_value(), c.endpoint.has_value()) << c.result;
    if (found) {
      EXPECT_EQ(found->endpoint, *c.endpoint) << c.result;
      EXPECT_EQ(found->source, DiscoverySource::of(Kind::Registry));
      EXPECT_EQ(found->capabilities, std::vector<std::string>{"weather"});
      EXPECT_EQ(found->name, c.name ? std::optional<base::SharedText>(*c.name) : std::nullopt)
          << c.result;
    } else {
      EXPECT_TRUE(engine_logs_.has(
          spdlog::level::warn,
          "Socket not found for capability 'weather'. Start a vantle or set WEATHER_SOCKET"));
    }
    // One request is expected even when the reply is of no use: the step does not ask again.
    ASSERT_EQ(server.requests().size(), 1u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the id after it is left open.
    EXPECT_EQ(
        server.requests()[0].rfind(
            R"({"jsonrpc":"2.0","method":"capability.discover","params":{"capability":"weather"},"id":)",
            0),
        0u);
    // Binding a Unix socket fails while a file stands at its path, so the file goes before the
    // next case's server takes the same one.
    fs::remove(registry);
  }
}

TEST_F(Resolve, RegistryFailureForACapabilityIsLoggedAtDebug) {
  const fs::path registry = layout_.root() / "neural-api.sock";
  // The reply is valid JSON but has no result member. The caller just sees a miss, and the reason
  // appears only in the log of the registry target.
  RegistryServer server(io_, registry, RegistryReply::answer(R"({"id":1})"));
  SocketDiscovery engine = layout_.engine();
  engine.registry_query = true;
  engine.neural_api_socket = registry;
  EXPECT_FALSE(by_capability(engine, "weather"));
  EXPECT_TRUE(registry_logs_.has(
      spdlog::level::debug, "Registry query failed for capability weather: no result in response"));
}

}  // namespace
}  // namespace halvex::core::socket_discovery
