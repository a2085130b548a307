// The server's self-registration (endpoint and source per serving form and mode) and the
// connection to the Roduv Ozuvuz against stand-in vantles: health checks, the tunnel request and
// its replies, a dead socket, and sockets that never appear.

#include "ecosystem_bootstrap/bootstrap.hpp"

#include "routing/neural_router/router.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace halvex::ecosystem_bootstrap {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

constexpr const char* kBootstrapLog = "halvex_atomic_deploy::bootstrap";

// Gives a coroutine without a result a value that run() can hand back. An exception from the task
// passes through the co_await, so true is returned only when the task ended normally.
asio::awaitable<bool> completed(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// One serving form and mode, with the endpoint, source and log line they lead to. Without tcp_port
// the server is registered at its Unix socket path; with one, at a TCP endpoint.
struct RegistrationCase {
  const char* name;
  std::optional<std::uint16_t> tcp_port;
  std::optional<std::string> bind_address;
  OperatingMode mode;
  types::TransportEndpoint expected_endpoint;
  std::string expected_source;
  std::string expected_line;
};

// Test names carry the case; the parameter prints as its name too.
void PrintTo(const RegistrationCase& c, std::ostream* os) { *os << c.name; }

class SelfRegistration : public ::testing::TestWithParam<RegistrationCase> {
 protected:
  test_env::EnvScope env_;
  test_logs::LogCapture logs_{kBootstrapLog};
};

TEST_P(SelfRegistration, RegistersTheFiveCapabilitiesAtTheServersEndpoint) {
  const auto& c = GetParam();
  env_.put("HALVEX_BIND_ADDRESS", c.bind_address);
  auto router = neural_router::NeuralRouter::create(
      "alpha", learned_routing::RoutingWeightStore::in_memory(), std::nullopt);
  // The mode is passed as a shared, guarded object rather than a plain value, so the source text
  // comes from what it holds when registration reads it.
  auto mode = std::make_shared<base::Guarded<OperatingMode>>(c.mode);

  asio::io_context io;
  test_support::run(io, completed(register_own_capabilities("alpha", router, "/srv/neural.sock",
                                                            mode, c.tcp_port)));

  // The checks run inside the callback that is given the map. A failed ASSERT there leaves only
  // the lambda, so the log line below is still checked.
  router->with_capabilities([&](const neural_router::CapabilityMap& registry) {
    EXPECT_EQ(registry.size(), kOwnCapabilities.size());
    for (const std::string_view capability : kOwnCapabilities) {
      const auto found = registry.find(std::string(capability));
      ASSERT_NE(found, registry.end()) << capability;
      // Exactly one entry is required before front() is read; a second registration of the same
      // capability would fail here.
      ASSERT_EQ(found->second.size(), 1u);
      const auto& entry = found->second.front();
      EXPECT_EQ(entry.vantle_name, "halvex-alpha");
      EXPECT_EQ(entry.endpoint, c.expected_endpoint);
      EXPECT_EQ(entry.source, c.expected_source);
    }
  });
  EXPECT_TRUE(logs_.has(info, c.expected_line));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SelfRegistration,
    ::testing::Values(
        RegistrationCase{"UnixSocketInBootstrap", std::nullopt, "0.0.0.0", OperatingMode::Bootstrap,
                         types::UnixSocket{"/srv/neural.sock"}, "bootstrap",
                         "✅ halvex registered 5 capabilities via UDS"},
        RegistrationCase{"TcpOnLoopbackInCoordinated", 9100, std::nullopt,
                         OperatingMode::Coordinated,
                         types::TcpSocket{base::SharedText("127.0.0.1"), 9100}, "coordinated",
                         "✅ halvex registered 5 capabilities via TCP :9100"},
        RegistrationCase{"TcpOnTheBindAddressUnchanged", 9100, "0.0.0.0", OperatingMode::Bootstrap,
                         types::TcpSocket{base::SharedText("0.0.0.0"), 9100}, "bootstrap",
                         "✅ halvex registered 5 capabilities via TCP :9100"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class TowerConnection : public ::testing::Test {
 protected:
  // With the provider variables and strict discovery unset, the providers are the default ferrox
  // and lyrion, whatever the surrounding shell has set.
  TowerConnection() {
    env_.set("HALVEX_SOCKET_DIR", dir_.path().string());
    for (const char* name :
         {"HALVEX_SECURITY_PROVIDER", "HALVEX_NETWORK_PROVIDER", "HALVEX_STRICT_DISCOVERY"}) {
      env_.unset(name);
    }
  }

  // The "-fam" part has to match the family that connect() passes, so ferrox is looked for at
  // ferrox-fam.sock in the temporary directory.
  std::string socket(const std::string& vantle) const { return dir_.file(vantle + "-fam.sock"); }
  base::Result<void> connect(TowerWaitOptions options = {}) {
    return test_support::run(io_, connect_tower_atomic("fam", options));
  }

  test_env::EnvScope env_;
  test_support::TempDir dir_;
  asio::io_context io_;
  test_logs::LogCapture logs_{kBootstrapLog};
};

// Doubled braces are fmt's escapes for single ones. The behaviour is pasted in unquoted, so it
// must be valid JSON itself, or parse() throws. The two capabilities listed here are the "2
// capabilities" that the health check lines report.
boost::json::value script(const std::string& tunnel_behaviour) {
  return boost::json::parse(fmt::format(
      R"({{"methods": {{"vantle.capabilities": {{"result": {{"capabilities": ["crypto", "security"]}}}},
                        "zrqn.establish_tunnel": {}}}}})",
      tunnel_behaviour));
}

struct TunnelCase {
  const char* name;
  std::string behaviour;  // the security stand-in's scripted answer to the tunnel request
  // The level is part of the expectation: an established tunnel is logged at info, a missing one
  // only at debug.
  spdlog::level::level_enum level;
  std::string line;
};

// Test names carry the case; the parameter prints as its name too.
void PrintTo(const TunnelCase& c, std::ostream* os) { *os << c.name; }

// TowerConnection is a plain fixture so that the TEST_F cases can use it too; the parameter is
// mixed in here.
class TunnelReplies : public TowerConnection, public ::testing::WithParamInterface<TunnelCase> {};

TEST_P(TunnelReplies, AreLoggedAndNeverFailTheConnection) {
  const auto& c = GetParam();
  auto security = test_support::start_standin("ferrox", socket("ferrox"), script(c.behaviour));
  auto network = test_support::start_standin("lyrion", socket("lyrion"));

  const auto result = connect();

  ASSERT_TRUE(result.has_value()) << result.error().full();
  EXPECT_TRUE(logs_.has(info, "✅ Roduv Ozuvuz sockets detected"));
  // Both sockets exist before connect() starts, so the first look finds them and no waiting line
  // may appear.
  EXPECT_EQ(logs_.count(debug, "   Waiting for Roduv Ozuvuz"), 0u);
  EXPECT_TRUE(logs_.has(info, "✅ ferrox healthy with 2 capabilities"));
  EXPECT_EQ(logs_.count(info, "✅ lyrion healthy with "), 1u);
  EXPECT_TRUE(logs_.has(c.level, c.line)) << c.line;
  EXPECT_TRUE(logs_.has(info, "✅ Connected to Roduv Ozuvuz (gen 0 → gen 1 transition)"));
  EXPECT_TRUE(logs_.has(info, "   Security context inherited via capability-based discovery"));
}

// A session id counts only as a string: the number 7 is reported as missing. An error answer gets
// a different message, so the two failures stay distinguishable in the log.
INSTANTIATE_TEST_SUITE_P(
    Replies, TunnelReplies,
    ::testing::Values(
        TunnelCase{"SessionId", R"({"result": {"session_id": "s1"}})", spdlog::level::info,
                   "✅ ZRQN tunnel established (session: s1)"},
        TunnelCase{"NumericSessionId", R"({"result": {"session_id": 7}})", spdlog::level::debug,
                   "ZRQN tunnel not established: Missing session_id in ZRQN response (local mode)"},
        TunnelCase{"ErrorAnswer", R"({"error": {"code": -32000, "message": "no"}})",
                   spdlog::level::debug,
                   "ZRQN tunnel not established: ZRQN tunnel establishment failed (local mode)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The wait looks only for the path, so a dead socket passes it and the failure shows up later, in
// the health check. The tunnel is still requested after that and fails too, yet the connection as
// a whole succeeds.
TEST_F(TowerConnection, ASecuritySocketNobodyListensOnDegradesButSucceeds) {
  test_support::make_dead_socket(socket("ferrox"));
  auto network = test_support::start_standin("lyrion", socket("lyrion"));

  const auto result = connect();

  ASSERT_TRUE(result.has_value()) << result.error().full();
  EXPECT_TRUE(
      logs_.has(warn,
                "⚠️ ferrox health check failed: Failed to query capabilities from ferrox "
                "(continuing with degraded security)"));
  EXPECT_EQ(logs_.count(info, "✅ lyrion healthy with "), 1u);
  EXPECT_TRUE(logs_.has(
      debug, "ZRQN tunnel not established: ZRQN tunnel establishment failed (local mode)"));
  EXPECT_TRUE(logs_.has(info, "✅ Connected to Roduv Ozuvuz (gen 0 → gen 1 transition)"));
}

TEST_F(TowerConnection, TheSecurityProviderVariableNamesTheVantleAwaitedAndAsked) {
  env_.set("HALVEX_SECURITY_PROVIDER", "warden");
  auto security = test_support::start_standin("ferrox", socket("warden"),
                                              script(R"({"result": {"session_id": "w1"}})"));
  auto network = test_support::start_standin("lyrion", socket("lyrion"));

  ASSERT_TRUE(connect().has_value());

  EXPECT_TRUE(logs_.has(info, "✅ warden healthy with 2 capabilities"));
  EXPECT_TRUE(logs_.has(info, "✅ ZRQN tunnel established (session: w1)"));
}

TEST_F(TowerConnection, SocketsThatNeverAppearEndWithAnErrorNamingBothProviders) {
  test_support::make_dead_socket(socket("ferrox"));

  // The short limit keeps the test quick; the error message repeats it as 200ms.
  const auto result = connect(TowerWaitOptions{200ms, 20ms});

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "Roduv Ozuvuz did not become available within 200ms. Ensure ferrox and lyrion vantles "
            "are running for bootstrap.");
  // How often the line appears depends on timing, so at least one is asked for. The dead security
  // socket is ticked because its path exists.
  EXPECT_GE(logs_.count(debug, "   Waiting for Roduv Ozuvuz... (security: ✓, discovery: ✗)"), 1u);
  // Neither provider is asked anything until both paths are there, even though one of them was
  // present all along.
  EXPECT_FALSE(logs_.contains("health check"));
  EXPECT_FALSE(logs_.contains("Connected to Roduv Ozuvuz"));
}

}  // namespace
}  // namespace halvex::ecosystem_bootstrap
