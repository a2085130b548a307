// Capability registration after a nucleus start, with stand-in vantles: which provider, what each
// vantle is registered with (its own listing or its defaults), what the provider receives, and
// how failures are counted.

#include "cli/modes/nucleus/register.hpp"

#include "base/log_targets.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"
#include "types/vantles.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::cli::register_test {
namespace {

namespace fs = std::filesystem;
using spdlog::level::info;
using spdlog::level::warn;

// The params of every "discovery.register_capability" request in a stand-in's record.
std::vector<boost::json::value> registrations(const fs::path& record) {
  std::vector<boost::json::value> found;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    auto request = boost::json::parse(line);
    if (request.at("method") == "discovery.register_capability") {
      found.push_back(request.at("params"));
    }
  }
  return found;
}

// A script whose "capabilities.list" answers with `name` as the only capability.
boost::json::value lists_only(const std::string& name) {
  return boost::json::parse(R"({"methods": {"capabilities.list": {"result": {"capabilities": [")" +
                            name + R"("]}}}})");
}

class NucleusRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset_secure_channel_settings();
    env_.unset("HALVEX_NETWORK_PROVIDER");
    env_.unset("HALVEX_STRICT_DISCOVERY");
  }

  fs::path sock(const std::string& stem) const { return dir_.path() / (stem + "-f.sock"); }

  void register_all(std::vector<std::string> vantles) {
    test_support::run(io_, auto_register_capabilities(std::move(vantles), dir_.path(), "f"));
  }

  test_env::EnvScope env_;
  test_support::TempDir dir_;
  boost::asio::io_context io_;
  test_logs::LogCapture logs_{std::string(base::log_targets::kModesNucleusProcs)};
};

TEST_F(NucleusRegisterTest, ProviderComesFromTheEnvironmentElseTheCapabilityTable) {
  struct Case {
    std::optional<std::string> network_provider;
    bool strict;
    std::optional<std::string> provider;
  };
  const Case cases[] = {
      {std::nullopt, false, "lyrion"},
      {"kestrum", false, "kestrum"},
      // Taken as given: no trimming, no folding, an empty value is an empty name.
      {" Kestrum", false, " Kestrum"},
      {"", false, ""},
      {"kestrum", true, "kestrum"},
      {std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.network_provider) {
      env_.set("HALVEX_NETWORK_PROVIDER", *c.network_provider);
    } else {
      env_.unset("HALVEX_NETWORK_PROVIDER");
    }
    if (c.strict) {
      env_.set("HALVEX_STRICT_DISCOVERY", "1");
    } else {
      env_.unset("HALVEX_STRICT_DISCOVERY");
    }
    EXPECT_EQ(resolve_discovery_provider(), c.provider)
        << c.network_provider.value_or("(unset)") << " strict=" << c.strict;
  }
}

// Without a provider, or without its socket, nothing is probed or registered and one warning
// says why.
TEST_F(NucleusRegisterTest, MissingProviderSkipsTheWholePass) {
  struct Case {
    std::optional<std::string> network_provider;
    bool strict;
    std::string warning;
  };
  const Case cases[] = {
      {std::nullopt, true, "No discovery provider resolved — skipping auto-registration"},
      {std::nullopt, false,
       "Discovery provider socket not found at " + sock("lyrion").string() +
           " — skipping auto-registration"},
      {"", false,
       "Discovery provider socket not found at " + (dir_.path() / "-f.sock").string() +
           " — skipping auto-registration"},
  };
  for (const auto& c : cases) {
    if (c.network_provider) env_.set("HALVEX_NETWORK_PROVIDER", *c.network_provider);
    if (c.strict) env_.set("HALVEX_STRICT_DISCOVERY", "1");
    logs_.clear();
    register_all({"ferrox", "corlath"});
    EXPECT_EQ(logs_.messages(), std::vector<std::string>{c.warning});
    EXPECT_EQ(logs_.lines().at(0).level, warn);
    env_.unset("HALVEX_NETWORK_PROVIDER");
    env_.unset("HALVEX_STRICT_DISCOVERY");
  }
}

// The provider receives one request per capability of each other vantle: what the vantle lists
// when it lists anything (through its JSON-RPC socket when it has one), else its defaults; the
// endpoint is always the plain socket given at launch.
TEST_F(NucleusRegisterTest, EachVantleIsRegisteredWithWhatItListsElseItsDefaults) {
  const fs::path record = dir_.path() / "lyrion.record";
  auto lyrion = test_support::start_standin("lyrion", sock("lyrion").string(), std::nullopt,
                                            {"--record", record.string()});
  auto ferrox = test_support::start_standin("ferrox", sock("ferrox").string());
  // The first method refused, the second answered with a bare list.
  const auto second_method = boost::json::parse(R"({"methods": {
      "capabilities.list": {"error": {"code": -32601, "message": "Method not found"}},
      "capability.list": {"result": ["mesh.relay", "mesh.relay"]}}})");
  auto dravik = test_support::start_standin("dravik", sock("dravik").string(), second_method);
  // Both sockets: the listing comes from the JSON-RPC one.
  auto kestrum =
      test_support::start_standin("kestrum", sock("kestrum").string(), lists_only("plain"));
  auto kestrum_rpc = test_support::start_standin(
      "kestrum", (dir_.path() / "kestrum-f.jsonrpc.sock").string(), lists_only("rpc"));
  // Lists nothing usable by either method.
  const auto empty = boost::json::parse(R"({"methods": {
      "capabilities.list": {"result": {"capabilities": []}},
      "capability.list": {"result": {}}}})");
  auto turvex = test_support::start_standin("turvex", sock("turvex").string(), empty);

  // Refuses the connection: the probe ends at once.
  test_support::make_dead_socket(sock("quenmar"));

  // corlath has no socket at all; lyrion is the provider and is skipped.
  register_all({"ferrox", "lyrion", "dravik", "kestrum", "turvex", "quenmar", "corlath"});

  std::vector<boost::json::value> expected;
  const auto expect = [&](const std::string& vantle, const std::vector<std::string>& caps) {
    for (const auto& cap : caps) {
      expected.emplace_back(capability_registration_params(cap, vantle, sock(vantle), "f"));
    }
  };
  // The stand-in lists its defaults and the capabilities of its family methods.
  expect("ferrox", {"crypto", "security", "beacon", "trust"});
  expect("dravik", {"mesh.relay", "mesh.relay"});
  expect("kestrum", {"rpc"});
  expect("turvex", types::default_capabilities_for_vantle("turvex"));
  expect("quenmar", types::default_capabilities_for_vantle("quenmar"));
  expect("corlath", types::default_capabilities_for_vantle("corlath"));
  EXPECT_EQ(registrations(record), expected);

  EXPECT_EQ(logs_.messages(),
            std::vector<std::string>{"📡 Auto-registered " + std::to_string(expected.size()) +
                                     " capabilities with lyrion (0 failed)"});
  EXPECT_EQ(logs_.lines().at(0).level, info);
}

TEST(CapabilityRegistrationParams, CarryCapabilityEndpointAndMetadataInKeyOrder) {
  const auto params =
      capability_registration_params("security", "ferrox", "/run/vz/ferrox-f.sock", "f");
  EXPECT_EQ(boost::json::serialize(params),
            R"({"capability":"security","endpoint":{"path":"/run/vz/ferrox-f.sock",)"
            R"("type":"unix_socket"},"metadata":{"family_id":"f",)"
            R"("source":"nucleus-auto-register","vantle":"ferrox"}})");
  // A path that is not UTF-8 is shown lossily rather than breaking the JSON text.
  const auto odd = capability_registration_params("c", "v", "/tmp/\xff-f.sock", "f");
  EXPECT_EQ(odd.at("endpoint").at("path"), "/tmp/\xEF\xBF\xBD-f.sock");
}

// A provider that refuses only its second call: one warning for it, and the success line still
// says "capabilities" for a count of one.
TEST_F(NucleusRegisterTest, OneRefusedCallIsCountedBesideTheRegisteredOne) {
  // Each registration call is a connection of its own; the second is refused.
  auto provider = test_support::StreamServer::unix_path(
      io_, sock("lyrion").string(),
      [](core::ipc::IpcStream& stream, std::size_t call) -> boost::asio::awaitable<void> {
        std::string bytes;
        std::array<char, 4096> chunk{};
        while (bytes.find('\n') == std::string::npos) {
          auto got = co_await stream.read_some(boost::asio::buffer(chunk));
          if (!got || *got == 0) co_return;
          bytes.append(chunk.data(), *got);
        }
        const auto id = boost::json::serialize(boost::json::parse(bytes).at("id"));
        const std::string reply =
            call == 1 ? R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"duplicate"},"id":)" +
                            id + "}\n"
                      : R"({"jsonrpc":"2.0","result":{"registered":true},"id":)" + id + "}\n";
        const std::array<boost::asio::const_buffer, 1> buffers{boost::asio::buffer(reply)};
        co_await stream.write_all(buffers);
      });

  // No socket for ferrox: its two defaults, "crypto" then "security".
  ASSERT_EQ(types::default_capabilities_for_vantle("ferrox"),
            (std::vector<std::string>{"crypto", "security"}));
  register_all({"ferrox"});

  ASSERT_EQ(logs_.lines().size(), 2u);
  EXPECT_EQ(logs_.lines()[0].level, warn);
  EXPECT_EQ(logs_.messages()[0].rfind("Failed to register ferrox/security with lyrion: ", 0), 0u)
      << logs_.messages()[0];
  EXPECT_NE(logs_.messages()[0].find("duplicate"), std::string::npos);
  EXPECT_TRUE(logs_.has(info, "📡 Auto-registered 1 capabilities with lyrion (1 failed)"));
}

// Every call refused: one warning per call and the failure tally, no success line.
TEST_F(NucleusRegisterTest, RefusedRegistrationsAreCountedAndReported) {
  env_.set("HALVEX_NETWORK_PROVIDER", "wistrel");
  const auto refuse = boost::json::parse(R"({"methods": {"discovery.register_capability":
      {"error": {"code": -32000, "message": "registry full"}}}})");
  auto provider = test_support::start_standin("wistrel", sock("wistrel").string(), refuse);

  register_all({"corlath", "wistrel"});

  const auto caps = types::default_capabilities_for_vantle("corlath");
  ASSERT_FALSE(caps.empty());
  EXPECT_EQ(logs_.count(warn, "Failed to register corlath/"), caps.size());
  EXPECT_EQ(logs_.count(warn, "Failed to register corlath/" + caps.front() + " with wistrel: "),
            1u);
  EXPECT_NE(logs_.messages().front().find("registry full"), std::string::npos);
  EXPECT_EQ(logs_.messages().back(),
            "wistrel auto-registration: 0 succeeded, " + std::to_string(caps.size()) + " failed");
  EXPECT_EQ(logs_.count(info, ""), 0u);
}

}  // namespace
}  // namespace halvex::cli::register_test
