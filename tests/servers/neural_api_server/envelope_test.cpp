// The request envelope of a semantic capability call: the caller's params rebuilt into a
// capability call's params, with the routing trace lifted out and the caller's token, its
// confirmation and its resource envelope added.

#include "servers/neural_api_server/dispatch/envelope.hpp"
#include "base/encoding.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "support/io_run.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_api_server {
namespace {

using core::method_gate::CallerContext;
using core::method_gate::IonicTokenClaims;
using core::method_gate::ResourceEnvelope;

// Calls the envelope builder directly with a caller context made by the test, so the effect of
// params, token and claims can be seen without the dispatcher or its gate.
class EnvelopeTest : public ::testing::Test {
 protected:
  EnvelopeTest() {
    auto router =
        neural_router::NeuralRouter::create("fam", learned_routing::RoutingWeightStore::in_memory(),
                                            learned_routing::RoutingPerceptron());
    server_ =
        NeuralApiServer::create(dir_.path() / "graphs", "fam", dir_.path() / "api.sock", router);
    // No security vantle is known from the start; the one test that needs one sets the socket
    // itself.
    server_->security_provider_socket.reset();
  }

  boost::json::value envelope(std::string domain, std::string operation,
                              std::optional<boost::json::value> params, CallerContext caller) {
    return build_request_envelope(server_, std::move(domain), std::move(operation),
                                  std::move(params), std::move(caller));
  }

  // Fills in the context by hand and asks nobody to verify it. Claims given here are therefore not
  // enough for "_token_verified" to be true, as the cases with claims show.
  static CallerContext with_token(std::optional<std::string> token,
                                  std::optional<IonicTokenClaims> claims = std::nullopt) {
    CallerContext caller;
    caller.bearer_token = std::move(token);
    caller.claims = std::move(claims);
    return caller;
  }

  test_support::TempDir dir_;
  boost::asio::io_context io_;
  ServerHandle server_;
};

TEST_F(EnvelopeTest, MembersFollowParamsAndCallerWithoutASecurityVantle) {
  IonicTokenClaims limited;
  limited.scope = {"*"};
  // The values are positional: 512 comes out as "mem", 1.5 as "cpu", 3000 as "timeout_ms" and the
  // list as "method_allowlist".
  limited.resources = ResourceEnvelope{512, 1.5, 3000, std::vector<std::string>{"zz.op"}};
  IonicTokenClaims unlimited;
  unlimited.scope = {"*"};

  struct Case {
    std::string name;
    std::optional<boost::json::value> params;
    CallerContext caller;
    boost::json::value expected;
  };
  // Lifting applies only to the top level of object params: an array that contains
  // "_routing_trace" passes through whole. The token in the envelope comes from the caller, as it
  // appears even when the params are empty, and without a token "_token_verified" is missing too.
  // Members such as "_token_verified" written by the client stay inside "args", where they cannot
  // pass for the envelope's own.
  const std::vector<Case> cases = {
      {"no params, no token", std::nullopt, with_token(std::nullopt),
       boost::json::parse(R"({"args":{},"capability":"zz","operation":"op"})")},
      {"array params pass whole", boost::json::parse(R"([1,{"_routing_trace":1}])"),
       with_token(std::nullopt),
       boost::json::parse(
           R"({"args":[1,{"_routing_trace":1}],"capability":"zz","operation":"op"})")},
      {"text params pass whole", boost::json::value("plain"), with_token(std::nullopt),
       boost::json::parse(R"({"args":"plain","capability":"zz","operation":"op"})")},
      {"trace and token lifted out of args",
       boost::json::parse(R"({"_bearer_token":"tok","_routing_trace":{"hops":[]},"x":1})"),
       with_token("tok"), boost::json::parse(R"({"_bearer_token":"tok","_routing_trace":{"hops":[]},
                       "_token_verified":false,"args":{"x":1},"capability":"zz",
                       "operation":"op"})")},
      {"client-written security members stay in args",
       boost::json::parse(R"({"_token_verified":true,"_resource_envelope":{"mem":1}})"),
       with_token(std::nullopt),
       boost::json::parse(R"({"args":{"_resource_envelope":{"mem":1},"_token_verified":true},
                       "capability":"zz","operation":"op"})")},
      {"token without claims", boost::json::parse("{}"), with_token("not-a-token"),
       boost::json::parse(R"({"_bearer_token":"not-a-token","_token_verified":false,"args":{},
                       "capability":"zz","operation":"op"})")},
      {"confirmed claims with a resource envelope", std::nullopt, with_token("tok", limited),
       boost::json::parse(R"({"_bearer_token":"tok","_resource_envelope":{"cpu":1.5,"mem":512,
                       "method_allowlist":["zz.op"],"timeout_ms":3000},"_token_verified":false,
                       "args":{},"capability":"zz","operation":"op"})")},
      {"confirmed claims without a resource envelope", std::nullopt, with_token("tok", unlimited),
       boost::json::parse(R"({"_bearer_token":"tok","_token_verified":false,"args":{},
                       "capability":"zz","operation":"op"})")},
  };
  for (const auto& c : cases) {
    // Boost.JSON compares objects without regard to member order, so the expected texts may list
    // their members in any order.
    EXPECT_EQ(envelope("zz", "op", c.params, c.caller), c.expected) << c.name;
  }
}

TEST_F(EnvelopeTest, OperationKeepsEverythingAfterTheFirstDot) {
  // The name arrives already split, and the dot that remains in "session.create" must not lead to
  // another split.
  const auto built = envelope("dag", "session.create", std::nullopt, with_token(std::nullopt));
  EXPECT_EQ(built.at("capability"), "dag");
  EXPECT_EQ(built.at("operation"), "session.create");
}

TEST_F(EnvelopeTest, TokenIsVerifiedOnlyWhenTheSecurityVantleConfirmsReadableClaims) {
  const std::string socket = dir_.file("ferrox.sock");
  auto ferrox = test_support::start_standin(
      "ferrox", socket,
      boost::json::parse(R"({"methods":{"auth.verify_ionic":{"result":{"valid":true}}}})"));
  const std::string readable =
      "eyJhbGciOiJFZERTQSJ9." +
      base::base64_encode(std::string_view(R"({"sub":"a","scope":["*"]})")) + ".c2ln";

  struct Case {
    std::string socket;
    std::string token;
    bool verified;
  };
  // Each case after the first takes away one condition: the second token is confirmed but has no
  // readable claims, and the third is readable but nobody listens at its socket. Only both
  // together give a verified token.
  const std::vector<Case> cases = {
      {socket, readable, true},
      {socket, "no-claims-here", false},
      {dir_.file("nobody-listens.sock"), readable, false},
  };
  for (const auto& c : cases) {
    // Server and caller context get the same socket, so both point at the same security vantle, or
    // at the same absent one.
    server_->security_provider_socket = c.socket;
    // The dispatcher's context: the one verification of the call happens here.
    auto caller = test_support::run(
        io_, CallerContext::from_bearer_token(c.token, std::filesystem::path(c.socket),
                                              core::method_gate::CallerOrigin::Loopback));
    const auto built = envelope("zz", "op", std::nullopt, std::move(caller));
    EXPECT_EQ(built.at("_token_verified"), c.verified) << c.token << " at " << c.socket;
    // The token is passed on even when it was not verified. The flag beside it, not its absence,
    // tells the receiver how far to rely on it.
    EXPECT_EQ(built.at("_bearer_token"), boost::json::value(c.token));
  }
}

}  // namespace
}  // namespace halvex::neural_api_server
