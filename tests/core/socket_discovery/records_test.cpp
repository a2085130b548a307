/*
 * Checks the plain value builders of socket discovery without opening a socket or reading a file.
 * One test pins down what a new engine holds; the other two show what an answer looks like when it
 * is built from an endpoint or from a path. The optional parts of an answer are filled in by
 * moving it through further builders, each returning the value that the next one takes.
 */
#include "core/socket_discovery/records.hpp"

#include <gtest/gtest.h>

namespace halvex::core::socket_discovery {
namespace {

using Kind = DiscoverySource::Kind;

TEST(SocketDiscoveryRecords, MakeGivesTheDefaultsAndAFreshCache) {
  const SocketDiscovery engine = SocketDiscovery::make("f1");
  EXPECT_EQ(engine.family_id, "f1");
  EXPECT_FALSE(engine.neural_api_socket);
  EXPECT_FALSE(engine.runtime_dir_override);
  EXPECT_FALSE(engine.fallback_dir_override);
  EXPECT_EQ(engine.tcp_host, "127.0.0.1");
  EXPECT_EQ(engine.cache_ttl_secs, 60u);
  EXPECT_EQ(engine.tcp_port_base, 9100);
  for (bool on :
       {engine.env_lookup, engine.xdg_probe, engine.abstract_probe, engine.fallback_dir_probe,
        engine.registry_query, engine.tcp_fallback, engine.cache_enabled}) {
    EXPECT_TRUE(on);
  }
  ASSERT_TRUE(engine.cache);
  EXPECT_TRUE(engine.cache->entries.empty());

  const SocketDiscovery other = SocketDiscovery::make("f1");
  // Pointers are compared because two fresh caches are both empty, so their contents could not
  // tell them apart.
  EXPECT_NE(engine.cache.get(), other.cache.get()) << "engines of one family share no cache";
}

TEST(SocketDiscoveryRecords, AnEndpointAnswerHasAPathOnlyForAUnixSocket) {
  struct Case {
    types::TransportEndpoint endpoint;
    std::string socket_path;
  };
  // The abstract name halvex_ferrox_f1 is no file, so it must not turn up in socket_path; callers
  // find it in endpoint, which is kept whole for each kind.
  const Case cases[] = {
      {types::UnixSocket{"/run/x/ferrox.sock"}, "/run/x/ferrox.sock"},
      {types::AbstractSocket{"halvex_ferrox_f1"}, ""},
      {types::TcpSocket{"127.0.0.1", 9000}, ""},
      {types::HttpJsonRpc{"127.0.0.1", 8080}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint.to_uri());
    const auto result =
        discovery_result_from_endpoint(c.endpoint, DiscoverySource::of(Kind::Registry));
    EXPECT_EQ(result.socket_path, c.socket_path);
    EXPECT_EQ(result.endpoint, c.endpoint);
    EXPECT_EQ(result.source, DiscoverySource::of(Kind::Registry));
    EXPECT_TRUE(result.capabilities.empty());
    EXPECT_FALSE(result.name);
  }
}

TEST(SocketDiscoveryRecords, BuildersFillPathCapabilitiesAndName) {
  auto result = discovery_result_from_path("/tmp/v/lyrion.sock",
                                           DiscoverySource::environment("LYRION_SOCKET"));
  EXPECT_EQ(result.endpoint, types::TransportEndpoint(types::UnixSocket{"/tmp/v/lyrion.sock"}));
  EXPECT_EQ(result.socket_path, "/tmp/v/lyrion.sock");
  EXPECT_EQ(result.source.debug_text(), R"(Environment("LYRION_SOCKET"))");

  result = discovery_result_set_capabilities(std::move(result), {"discovery", "network"});
  // A second call replaces the list instead of adding to it, so discovery and network are gone and
  // only mesh is left. The name below follows the same rule.
  result = discovery_result_set_capabilities(std::move(result), {"mesh"});
  EXPECT_EQ(result.capabilities, std::vector<std::string>{"mesh"});

  result = with_shared_name(std::move(result), "first");
  result = with_shared_name(std::move(result), "lyrion");
  ASSERT_TRUE(result.name);
  EXPECT_EQ(*result.name, "lyrion");
}

}  // namespace
}  // namespace halvex::core::socket_discovery
