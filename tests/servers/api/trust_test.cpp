// The trust routes: their records read and written, the way to the security vantle (through the
// Neural API's "trust" routing, then its own socket), and the refusals of the evaluate body.

#include "servers/api/handlers/trust.hpp"

#include "api_test_support.hpp"
#include "base/json/read.hpp"
#include "base/log_targets.hpp"
#include "scripted_provider.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

namespace halvex::api {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using testing::reply_error;
using testing::reply_result;
using testing::ScriptedProvider;

// Unwraps without a check, so it is only for texts known to be valid JSON.
boost::json::value parsed(std::string_view text) { return json::read(text).value(); }

// Each result goes through from_json and, if it reads, back through to_json. The message of a
// failed read is compared in the same place, so refusals are checked word for word like the
// accepted records.
TEST(TrustRecords, IdentityIsReadByNameAndWrittenInItsOwnOrder) {
  struct Case {
    std::string result;
    std::string written;  // or the reader's message
  };
  // An array is read by position: ["t",["c"],"f",false] gives tag, capabilities, family and
  // attestations in turn. An object may leave the attestations out, which makes them null, but an
  // array of three elements is refused. Keys inside the attestations come out sorted, so "a" is
  // written before "z".
  const Case cases[] = {
      // Members in any order; extra members dropped; no attestations is null.
      {R"({"family_id":"f","extra":1,"capabilities":["b","a"],"encryption_tag":"t"})",
       R"({"encryption_tag":"t","capabilities":["b","a"],"family_id":"f","identity_attestations":null})"},
      {R"({"encryption_tag":"t","capabilities":[],"family_id":"f","identity_attestations":null})",
       R"({"encryption_tag":"t","capabilities":[],"family_id":"f","identity_attestations":null})"},
      {R"({"encryption_tag":"t","capabilities":[],"family_id":"f","identity_attestations":[{"z":1,"a":{"y":2,"b":3}}]})",
       R"({"encryption_tag":"t","capabilities":[],"family_id":"f","identity_attestations":[{"a":{"b":3,"y":2},"z":1}]})"},
      {R"(["t",["c"],"f",false])",
       R"({"encryption_tag":"t","capabilities":["c"],"family_id":"f","identity_attestations":false})"},
      {R"({"encryption_tag":"t","capabilities":[]})", "missing field `family_id`"},
      {R"({"capabilities":[],"family_id":"f"})", "missing field `encryption_tag`"},
      {R"({"encryption_tag":"t","capabilities":"c","family_id":"f"})",
       R"(invalid type: string "c", expected a sequence)"},
      {R"({"encryption_tag":"t","capabilities":[1],"family_id":"f"})",
       "invalid type: integer `1`, expected a string"},
      {R"("t")", R"(invalid type: string "t", expected struct IdentityResponse)"},
      {R"(["t",["c"],"f"])", "invalid length 3, expected struct IdentityResponse with 4 elements"},
  };
  for (const Case& c : cases) {
    auto identity = IdentityResponse::from_json(parsed(c.result));
    EXPECT_EQ(identity ? identity->to_json() : identity.error().message, c.written) << c.result;
  }
}

// Confidence is a 32-bit float, and that decides the expected numbers: 1e39 is above the largest
// float, about 3.4e38, and is written as null; 18446744073709551615 rounds to 2^64 and is written
// as 1.8446744e19; 0.1 stays 0.1, without the extra digits it would show if widened to a double.
TEST(TrustRecords, EvaluationKeepsItsOrderAndWritesConfidenceAsAFloat) {
  struct Case {
    std::string result;
    std::string written;  // or the reader's message
  };
  // Already in the written order, so the same piece serves the input and the expected text, and
  // those cases turn on confidence and metadata alone.
  const std::string rest = R"("reason":"r","trust_level":"high")";
  // Metadata may be null, a list, a text or a number, but unlike an identity's attestations it has
  // to be present.
  const Case cases[] = {
      {R"({"metadata":null,"trust_level":"high","reason":"r","confidence":1,"decision":"allow"})",
       R"({"decision":"allow","confidence":1.0,"reason":"r","trust_level":"high","metadata":null})"},
      {R"({"decision":"d","confidence":0.95,)" + rest +
           R"(,"metadata":{"b":[1,{"d":0,"c":1}],"a":"x"}})",
       R"({"decision":"d","confidence":0.95,)" + rest +
           R"(,"metadata":{"a":"x","b":[1,{"c":1,"d":0}]}})"},
      {R"({"decision":"d","confidence":1e39,)" + rest + R"(,"metadata":1})",
       R"({"decision":"d","confidence":null,)" + rest + R"(,"metadata":1})"},
      {R"({"decision":"d","confidence":-3,)" + rest + R"(,"metadata":"m"})",
       R"({"decision":"d","confidence":-3.0,)" + rest + R"(,"metadata":"m"})"},
      {R"({"decision":"d","confidence":18446744073709551615,)" + rest + R"(,"metadata":[]})",
       R"({"decision":"d","confidence":1.8446744e19,)" + rest + R"(,"metadata":[]})"},
      {R"({"decision":"d","confidence":0.1,)" + rest + R"(,"metadata":true})",
       R"({"decision":"d","confidence":0.1,)" + rest + R"(,"metadata":true})"},
      {R"({"decision":"d","confidence":1,)" + rest + "}", "missing field `metadata`"},
      {R"({"decision":"d","confidence":"1",)" + rest + R"(,"metadata":1})",
       R"(invalid type: string "1", expected f32)"},
      {R"({"decision":"d","confidence":null,)" + rest + R"(,"metadata":1})",
       "invalid type: null, expected f32"},
  };
  for (const Case& c : cases) {
    auto evaluation = TrustEvaluationResponse::from_json(parsed(c.result));
    EXPECT_EQ(evaluation ? evaluation->to_json() : evaluation.error().message, c.written)
        << c.result;
  }
}

// An API of a family whose sockets live in a private runtime directory, and no Neural API unless
// a test puts one there.
class TrustRoutes : public ::testing::Test {
 protected:
  // The overrides are cleared so that values from the shell running the tests cannot steer the
  // lookup. The socket directory is the temporary one, so a provider is found there only if the
  // test has put it there.
  void SetUp() override {
    env.unset_secure_channel_settings();
    env.unset("NEURAL_API_SOCKET");
    env.unset("HALVEX_STRICT_DISCOVERY");
    env.set("HALVEX_SOCKET_DIR", dir.path().string());
    env.set("FAMILY_ID", "trustfam");
    // With a family set, the Neural API client would speak the secure channel; the stand-in
    // Neural API speaks plain lines.
    env.set("HALVEX_ZRQN_ENFORCE", "0");
  }

  std::string socket(std::string_view name) const { return dir.file(name); }

  HttpResponse identity() {
    return test_support::run(io, trust_identity_handler(RouteCall{state, {}, {}}));
  }

  HttpResponse evaluate(std::string body, std::string content_type = "application/json") {
    HttpRequest built = testing::request("POST", "/api/v1/trust/evaluate", std::move(body));
    built.headers.push_back({"Content-Type", std::move(content_type)});
    return evaluate(std::move(built));
  }
  HttpResponse evaluate(HttpRequest request) {
    return test_support::run(io, trust_evaluate_handler(RouteCall{state, std::move(request), {}}));
  }

  // The family is given to the state itself, apart from FAMILY_ID in the environment, so a test
  // can change one and keep the other.
  ApiStateHandle state = std::make_shared<const ApiState>(testing::test_state(false, "trustfam"));
  test_support::TempDir dir;
  test_env::EnvScope env;
  boost::asio::io_context io;
  test_logs::LogCapture log{std::string(base::log_targets::kApiHandlersTrust)};
};

// Leaves out the attestations and lists its members in another order than the API writes them, so
// a response made from it also shows the reordering and the added null.
const boost::json::object kIdentity{
    {"family_id", "trustfam"}, {"capabilities", {"seal"}}, {"encryption_tag", "tag-1"}};

// A Neural API with no socket does not count as a failed call: the security vantle is asked
// without the debug line that such a failure leaves.
TEST_F(TrustRoutes, WithoutANeuralApiTheSecurityVantleIsAskedDirectly) {
  ScriptedProvider ferrox(
      io, socket("ferrox-trustfam.sock"),
      [](const std::string&, const boost::json::value&) { return reply_result(kIdentity); });
  const HttpResponse response = identity();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(
      response.body,
      R"({"encryption_tag":"tag-1","capabilities":["seal"],"family_id":"trustfam","identity_attestations":null})");
  ASSERT_EQ(ferrox.methods(), std::vector<std::string>{"trust.identity"});
  EXPECT_EQ(ferrox.calls()[0].params, boost::json::object());
  EXPECT_EQ(log.count(debug, "Neural API trust call failed"), 0u);
  EXPECT_TRUE(log.has(debug, "📡 Calling security provider at " + socket("ferrox-trustfam.sock") +
                                 ": trust.identity"));
  EXPECT_TRUE(log.has(spdlog::level::info, "📋 Getting local identity"));
  EXPECT_TRUE(log.has(spdlog::level::info, "   ✅ Identity retrieved: tag-1"));
}

// The family is the API's own: the environment naming another one, or none, changes nothing.
TEST_F(TrustRoutes, TheSocketsLookedUpAreThoseOfTheApisFamily) {
  ScriptedProvider ferrox(
      io, socket("ferrox-trustfam.sock"),
      [](const std::string&, const boost::json::value&) { return reply_result(kIdentity); });
  // Answers with an error, so a lookup that followed the environment's family would show in the
  // status as well as in this provider's calls.
  ScriptedProvider elsewhere(
      io, socket("ferrox-elsewhere.sock"),
      [](const std::string&, const boost::json::value&) { return reply_error(-32000, "other"); });
  // One round has FAMILY_ID naming another family, the other has it unset. Both must reach the
  // same ferrox socket, hence the two entries in its methods below.
  for (const std::optional<std::string>& named :
       {std::optional<std::string>("elsewhere"), std::optional<std::string>()}) {
    if (named) {
      env.set("FAMILY_ID", *named);
    } else {
      env.unset("FAMILY_ID");
    }
    EXPECT_EQ(identity().status, 200) << named.value_or("none");
  }
  EXPECT_EQ(ferrox.methods(), (std::vector<std::string>{"trust.identity", "trust.identity"}));
  EXPECT_TRUE(elsewhere.calls().empty());
}

// The Neural API is reached but answers with a JSON-RPC error, which is enough to go on to the
// security vantle. The direct call carries the method and parameters of the routed one, only
// without the wrapper that names the capability.
TEST_F(TrustRoutes, ANeuralApiErrorIsLoggedOnceAndTheSameCallGoesDirect) {
  ScriptedProvider neural_api(io, socket("neural-api-trustfam.sock"),
                              [](const std::string&, const boost::json::value&) {
                                return reply_error(-32000, "no trust provider");
                              });
  ScriptedProvider ferrox(io, socket("ferrox-trustfam.sock"),
                          [](const std::string&, const boost::json::value&) {
                            return reply_result({{"decision", "allow"},
                                                 {"confidence", 1},
                                                 {"reason", "kin"},
                                                 {"trust_level", "family"},
                                                 {"metadata", nullptr}});
                          });
  const HttpResponse response = evaluate(R"({"peer_tags":[],"peer_id":"p1"})");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(
      response.body,
      R"({"decision":"allow","confidence":1.0,"reason":"kin","trust_level":"family","metadata":null})");
  // Compared as JSON values, where the order of object members does not count, so it does not
  // matter that the body has peer_tags first. The empty list must be passed on, not dropped.
  const boost::json::value params = parsed(R"({"peer_id":"p1","peer_tags":[]})");
  ASSERT_EQ(neural_api.calls().size(), 1u);
  EXPECT_EQ(neural_api.calls()[0].method, "neural_api.route_to_vantle");
  EXPECT_EQ(
      neural_api.calls()[0].params,
      parsed(
          R"({"capability":"trust","method":"trust.evaluate","params":{"peer_id":"p1","peer_tags":[]}})"));
  ASSERT_EQ(ferrox.calls().size(), 1u);
  EXPECT_EQ(ferrox.calls()[0].method, "trust.evaluate");
  EXPECT_EQ(ferrox.calls()[0].params, params);
  EXPECT_EQ(log.count(debug, "Neural API trust call failed"), 1u);
  EXPECT_TRUE(log.has(
      debug,
      "Neural API trust call failed: JSON-RPC error -32000: no trust provider — trying direct "
      "discovery"));
  EXPECT_TRUE(log.has(spdlog::level::info, "🔒 Evaluating trust for peer: p1"));
  EXPECT_TRUE(log.has(spdlog::level::info, "   ✅ Trust evaluated: family"));
}

TEST_F(TrustRoutes, ANeuralApiThatFailsTheSecureChannelIsPassedOverLikeAnyFailure) {
  env.unset("HALVEX_ZRQN_ENFORCE");  // a family is set: the client speaks the secure channel
  ScriptedProvider neural_api(
      io, socket("neural-api-trustfam.sock"),
      [](const std::string&, const boost::json::value&) { return reply_result(kIdentity); });
  ScriptedProvider ferrox(
      io, socket("ferrox-trustfam.sock"),
      [](const std::string&, const boost::json::value&) { return reply_result(kIdentity); });
  const HttpResponse response = identity();
  EXPECT_EQ(response.status, 200);
  // The handshake's key generation may ask the security vantle too; the relayed call comes last.
  ASSERT_FALSE(ferrox.calls().empty());
  EXPECT_EQ(ferrox.calls().back().method, "trust.identity");
  EXPECT_TRUE(neural_api.calls().empty());
  EXPECT_TRUE(log.has(debug,
                      "Neural API trust call failed: Failed to send JSON-RPC request — trying "
                      "direct discovery"));
}

// The direct way is for a call that fails, not for a result that cannot be read. Here the call
// succeeds with `family_id` missing, so the answer is a 500 with the reader's message, and the
// direct socket stays unasked although it would have given a good identity.
TEST_F(TrustRoutes, ANeuralApiResultThatDoesNotFitIsNotAskedAgainDirectly) {
  ScriptedProvider neural_api(io, socket("neural-api-trustfam.sock"),
                              [](const std::string&, const boost::json::value&) {
                                boost::json::object incomplete = kIdentity;
                                incomplete.erase("family_id");
                                return reply_result(incomplete);
                              });
  ScriptedProvider ferrox(
      io, socket("ferrox-trustfam.sock"),
      [](const std::string&, const boost::json::value&) { return reply_result(kIdentity); });
  const HttpResponse response = identity();
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.body,
            R"({"error":"Failed to parse identity response: missing field `family_id`"})");
  EXPECT_EQ(neural_api.calls().size(), 1u);
  EXPECT_TRUE(ferrox.calls().empty());
  EXPECT_EQ(log.count(err, ""), 0u);
}

// Nothing listens on the path in FERROX_SOCKET, so the connection fails. The response and the
// error line stop at "security provider call", with no socket path or system error, and each route
// puts its own words in front.
TEST_F(TrustRoutes, AFailedDirectCallShowsOnlyItsOutermostMessage) {
  env.set("FERROX_SOCKET", socket("nobody-listens.sock"));
  // The default socket answers, but the variable wins.
  ScriptedProvider ferrox(
      io, socket("ferrox-trustfam.sock"),
      [](const std::string&, const boost::json::value&) { return reply_result(kIdentity); });
  const HttpResponse response = identity();
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, R"({"error":"Failed to get identity: security provider call"})");
  EXPECT_TRUE(ferrox.calls().empty());
  EXPECT_TRUE(log.has(err, "   ❌ Identity retrieval failed: security provider call"));

  const HttpResponse evaluation = evaluate(R"({"peer_id":"p","peer_tags":["a"]})");
  EXPECT_EQ(evaluation.status, 500);
  EXPECT_EQ(evaluation.body, R"({"error":"Failed to evaluate trust: security provider call"})");
  EXPECT_TRUE(log.has(err, "   ❌ Trust evaluation failed: security provider call"));
}

// A null metadata is accepted, a missing one is not. The status is 500 and not 422 because the
// part that does not fit came from the provider, not from the client's body.
TEST_F(TrustRoutes, AnEvaluationWithoutMetadataIsAParseError) {
  ScriptedProvider ferrox(
      io, socket("ferrox-trustfam.sock"), [](const std::string&, const boost::json::value&) {
        return reply_result(
            {{"decision", "deny"}, {"confidence", 0.5}, {"reason", "r"}, {"trust_level", "none"}});
      });
  const HttpResponse response = evaluate(R"({"peer_id":"p","peer_tags":["a"]})");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body,
            R"({"error":"Failed to parse trust response: missing field `metadata`"})");
}

// The status tells which check refused the request: 415 the content type, 413 the length, 400 the
// syntax, 422 valid JSON of the wrong shape. These answers are plain text, while the provider
// failures in the tests above are JSON.
TEST_F(TrustRoutes, BodiesThatDoNotFitAreRefusedBeforeAnyLogLineOrCall) {
  ScriptedProvider ferrox(
      io, socket("ferrox-trustfam.sock"),
      [](const std::string&, const boost::json::value&) { return reply_result(kIdentity); });
  struct Case {
    std::string body;
    std::string content_type;
    unsigned status;
    std::string text;
  };
  const std::string does_not_fit = "Failed to deserialize the JSON body into the target type: ";
  const Case cases[] = {
      {R"({"peer_id":"p","peer_tags":[]})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"peer_id":"p","peer_tags":[]})", "application/jsonx", 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"peer_id":"p",)", "application/json", 400, "Failed to parse the request body as JSON: "},
      {R"({"peer_id":"p"} x)", "application/json", 400,
       "Failed to parse the request body as JSON: "},
      {R"({"peer_id":"p"})", "application/json", 422,
       does_not_fit + "missing field `peer_tags` at line 1 column 15"},
      {"{\"peer_tags\":[],\n \"peer_id\":\"a\",\"peer_id\":\"b\"}\n",
       "Application/JSON; charset=utf-8", 422,
       does_not_fit + "duplicate field `peer_id` at line 2 column 29"},
      {R"({"peer_id":7,"peer_tags":[]})", "application/problem+json", 422,
       does_not_fit + "invalid type: integer `7`, expected a string at line 1 column 28"},
      {R"(["p"])", "application/json", 422,
       does_not_fit +
           "invalid length 1, expected struct TrustEvaluationRequest with 2 elements at line 1 "
           "column 5"},
  };
  for (const Case& c : cases) {
    const HttpResponse response = evaluate(c.body, c.content_type);
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8") << c.body;
    EXPECT_TRUE(response.body.starts_with(c.text)) << response.body;
    // The 400 texts go on after the prefix with details that are not pinned here; the others are
    // compared in full.
    if (c.status != 400) {
      EXPECT_EQ(response.body, c.text);
    }
  }
  // The body is just spaces, which is not JSON, so getting 413 and not 400 shows that the flag set
  // below is looked at before the body is parsed.
  HttpRequest unannounced =
      testing::request("POST", "/api/v1/trust/evaluate", std::string(kApiBodyLimit, ' '));
  unannounced.headers.push_back({"content-type", "application/json"});
  unannounced.body_too_large = true;
  const HttpResponse too_large = evaluate(std::move(unannounced));
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, "Failed to buffer the request body: length limit exceeded");

  // Built by hand because the text overload of evaluate adds a Content-Type; a missing one is
  // refused like a wrong one.
  HttpRequest without_type =
      testing::request("POST", "/api/v1/trust/evaluate", R"({"peer_id":"p","peer_tags":[]})");
  EXPECT_EQ(evaluate(std::move(without_type)).status, 415);

  // Checked once at the end for all the refusals above, since a log line or provider call from one
  // of them would still be recorded.
  EXPECT_TRUE(log.messages().empty());
  EXPECT_TRUE(ferrox.calls().empty());
}

}  // namespace
}  // namespace halvex::api
