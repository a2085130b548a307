// The client against the stand-in vantle's binary RPC, whose encoder is its own.

#include "vantle_sdk/tarpc_client.hpp"

#include "support/io_run.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace halvex::vantle_sdk {
namespace {

namespace asio = boost::asio;

class StandinTarpc : public ::testing::Test {
 protected:
  void start(const std::string& vantle) {
    // This is the plain socket path; the client derives the binary one from it, for instance
    // lyrion.tarpc.sock from lyrion.sock.
    socket_ = dir_.file(vantle + ".sock");
    process_.emplace(test_support::start_standin(vantle, socket_, std::nullopt, {"--tarpc"},
                                                 {{"FAMILY_ID", "fam-7"}}));
  }

  // `params` is JSON text; malformed text makes parse throw instead of giving an error result.
  base::Result<boost::json::value> forward(std::string method, const char* params = "{}") {
    return test_support::run(
        io_, forward_via_tarpc(socket_, std::move(method), boost::json::parse(params)));
  }

  // The reply as JSON text; an error's full chain prefixed with "error: ".
  std::string text(std::string method, const char* params = "{}") {
    auto result = forward(std::move(method), params);
    if (!result) return "error: " + result.error().full();
    return boost::json::serialize(*result);
  }

  test_support::TempDir dir_;
  std::string socket_;
  std::optional<test_support::ChildProcess> process_;
  asio::io_context io_;
};

TEST_F(StandinTarpc, HealthCallsOfAPlainVantle) {
  start("grubwick");
  auto check = forward("health.check");
  ASSERT_TRUE(check) << check.error().full();
  EXPECT_EQ(check->at("healthy"), true);
  EXPECT_EQ(check->at("message"), "grubwick healthy");
  EXPECT_TRUE(check->at("uptime_secs").is_number());
  // Comparing serialized text also pins the order of the members, and that absent values arrive as
  // null instead of being left out.
  EXPECT_EQ(text("version"), R"({"version":"0.1.0","git_commit":null,"build_timestamp":null,)"
                             R"("protocols":["jsonrpc","tarpc"]})");
  EXPECT_EQ(text("health.version"), text("version"));
  auto metrics = forward("health_metrics");
  ASSERT_TRUE(metrics) << metrics.error().full();
  // The literal is 0.0 because Boost.JSON does not count an integer as equal to a double.
  EXPECT_EQ(metrics->at("cpu_usage"), 0.0);
  EXPECT_EQ(metrics->at("active_connections"), 0);
}

TEST_F(StandinTarpc, DiscoveryCallsOfTheDiscoveryProvider) {
  start("lyrion");
  EXPECT_EQ(text("discovery.discover"), "[]");  // an empty capability text
  auto found = forward("discovery_discover", R"({"capability":"discovery"})");
  ASSERT_TRUE(found) << found.error().full();
  ASSERT_EQ(found->as_array().size(), 1U);
  EXPECT_EQ(found->at(0).at("name"), "lyrion");
  EXPECT_EQ(found->at(0).at("endpoint"), boost::json::value(socket_));
  EXPECT_GT(found->at(0).at("last_seen").as_int64(), 0);

  // The registry lives in the running process, so the order of these calls matters: the first
  // unregister removes vimble, the second finds nothing and answers false.
  EXPECT_EQ(text("discovery.register",
                 R"({"name":"vimble","endpoint":"/v.sock","capabilities":["x"],"protocols":[]})"),
            R"({"success":true,"registration_id":"reg-vimble","error":null})");
  EXPECT_EQ(text("discovery.unregister", R"({"vantle_id":"vimble"})"), "true");
  EXPECT_EQ(text("discovery_unregister", R"({"vantle_id":"vimble"})"), "false");
  EXPECT_EQ(text("discovery.register", R"({"endpoint":"/v.sock"})"),
            "error: invalid registration: ServiceRegistration: missing field `name`");
  auto protocols = forward("discovery.protocols");
  ASSERT_TRUE(protocols) << protocols.error().full();
  // Entry 1 names the binary socket beside lyrion.sock, the path the client itself derives.
  EXPECT_EQ(protocols->at(1).at("endpoint"), boost::json::value(dir_.file("lyrion.tarpc.sock")));
}

TEST_F(StandinTarpc, SecurityCallsOfTheSecurityVantle) {
  start("ferrox");
  // Elements are cut to their low byte: 361 is 256 + 105, so the signed bytes are 104 and 105, the
  // same two that base64 "aGk=" gives below.
  auto signed_bytes = forward("security.sign", R"({"data":[104,361]})");
  ASSERT_TRUE(signed_bytes) << signed_bytes.error().full();
  ASSERT_EQ(signed_bytes->at("success"), true);
  const std::string signature(signed_bytes->at("signature").as_string());
  const std::string verify = R"({"data":"aGk=","public_key":[],"signature":")" + signature + "\"}";
  EXPECT_EQ(text("security.verify", verify.c_str()), "true");
  // "aGo=" decodes to 104 and 106. One changed byte makes the answer false, not an error.
  const std::string forged = R"({"data":"aGo=","public_key":[],"signature":")" + signature + "\"}";
  EXPECT_EQ(text("security_verify", forged.c_str()), "false");
  EXPECT_EQ(text("security.verify", R"({"data":"aGk=","public_key":[]})"),
            "error: missing param: signature");
  // The family id is the FAMILY_ID that start() put in the child's environment.
  EXPECT_EQ(text("security.verify_lineage", R"({"vantle_id":"vimble"})"),
            R"({"verified":true,"family_id":"fam-7","generation":1,"error":null})");
  auto secret = forward("security.get_jwt_secret", R"({"service_name":"api"})");
  ASSERT_TRUE(secret) << secret.error().full();
  EXPECT_EQ(secret->at("success"), true);
}

TEST_F(StandinTarpc, ACallTheServiceDoesNotKnowFailsAfterTheConnectionCloses) {
  start("grubwick");  // serves HealthRpc, so a discovery call's index means nothing there
  // The service is chosen from the method name, not from what the socket serves. Connecting
  // therefore succeeds, and the mismatch shows only when the peer closes without a reply.
  EXPECT_EQ(text("discovery.protocols"),
            "error: tarpc discovery failed: the connection closed before the reply");
}

}  // namespace
}  // namespace halvex::vantle_sdk
