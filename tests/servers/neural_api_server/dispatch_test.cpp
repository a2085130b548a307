// The dispatcher's frame around the routes: decoding, the method gate with the caller's token
// and origin, names outside the method table, the reply forms, and what reaches the log. Names
// that must not depend on the method table are outside it ("zz_..." has no dot).

#include "base/encoding.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "servers/neural_api_server/dispatch/envelope.hpp"
#include "servers/neural_api_server/dispatch/message.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_api_server {
namespace {

using core::method_gate::CallerOrigin;

// A token whose payload carries `scope`; header and signature mean nothing to halvex.
std::string token_with_scope(const std::string& scope) {
  // The scope is pasted into the JSON text without escaping, so it must hold no quotes or
  // backslashes. The result is a list with that one entry: "crypto.*" gives "scope":["crypto.*"].
  const std::string claims = R"({"sub":"agent","scope":[")" + scope + R"("],"exp":0})";
  // Three parts joined by dots, of which only the middle one varies with the scope.
  return "eyJhbGciOiJFZERTQSJ9." + base::base64_encode(claims) + ".c2ln";
}

// Null params leave the member out of the request altogether, so this helper cannot produce
// "params":null. A null id, by contrast, is written as it is. Unless told otherwise, requests
// carry the id 1, which the log checks below rely on.
std::string request_text(const std::string& method, boost::json::value params = nullptr,
                         boost::json::value id = 1) {
  boost::json::object request{{"jsonrpc", "2.0"}, {"method", method}, {"id", std::move(id)}};
  if (!params.is_null()) request["params"] = std::move(params);
  return boost::json::serialize(request);
}

// Unlike a fixture that builds its server up front, this one leaves that to each test, because the
// gate's mode has to be in the environment before the server exists.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    // Both variables are cleared so that settings of the machine running the tests choose neither
    // the gate's mode nor a security vantle's socket.
    env_.unset("HALVEX_AUTH_MODE");
    env_.unset("FERROX_SOCKET");
    // Whatever a capability call looks for, it looks for it in this test's own directory.
    env_.set("XDG_RUNTIME_DIR", dir_.path().string());
    env_.set("HALVEX_SOCKET_DIR", dir_.path().string());
  }

  // Built after the test has set the gate's mode.
  ServerHandle make_server() {
    auto router =
        neural_router::NeuralRouter::create("fam", learned_routing::RoutingWeightStore::in_memory(),
                                            learned_routing::RoutingPerceptron());
    auto server =
        NeuralApiServer::create(dir_.path() / "graphs", "fam", dir_.path() / "api.sock", router);
    // Whatever creation settled on is dropped, so tokens have nobody to confirm them unless a test
    // sets a socket itself. A test must do so after calling make_server, or this line clears it
    // again.
    server->security_provider_socket.reset();
    return server;
  }

  // Runs one request to its end and returns the outcome before it is turned into a reply, so tests
  // can look at its type. Callers count as local unless a test says otherwise.
  DispatchOutcome dispatch(const ServerHandle& server, std::string text,
                           CallerOrigin origin = CallerOrigin::Loopback) {
    return test_support::run(io_, dispatch_request(server, std::move(text), origin));
  }

  // Only the gate's code, -32001, counts as a refusal. Parse errors, unknown methods and handler
  // failures with other codes all give false.
  static bool refused(const DispatchOutcome& outcome) {
    const auto* error = std::get_if<DispatchError>(&outcome);
    return error && error->code == -32001;
  }

  // The io_context is destroyed first, then the directory, then the environment scope. Servers are
  // locals of the tests and are released before any of these.
  test_env::EnvScope env_;
  test_support::TempDir dir_;
  boost::asio::io_context io_;
};

TEST_F(DispatchTest, TextThatDoesNotDecodeIsAParseErrorWithTheDecodersText) {
  const auto server = make_server();
  // The first text breaks off in the middle; the second is complete JSON but names no method. Both
  // fail at decoding, so a missing method is a parse error and not an unknown method.
  for (const std::string text : {R"({"jsonrpc":"2.0","method":)", R"({"jsonrpc":"2.0","id":1})"}) {
    const auto outcome = dispatch(server, text);
    const auto* parse = std::get_if<ParseError>(&outcome);
    ASSERT_NE(parse, nullptr) << text;
    EXPECT_NE(parse->message.find(" at line 1 column "), std::string::npos) << parse->message;
    const auto reply = outcome_to_response(outcome).document();
    EXPECT_EQ(reply.at("error"),
              (boost::json::object{{"code", -32700}, {"message", parse->message}}));
    // The id is null for the second text too, although it carries the id 1: a request that did not
    // decode is answered without one.
    EXPECT_EQ(reply.at("id"), nullptr);
  }
}

TEST_F(DispatchTest, NamesWithoutADomainAndOperationAreNotFound) {
  const auto server = make_server();
  // The four names have no dot, nothing before the dot, nothing after it, and nothing on either
  // side. A name outside the table needs text on both sides of a dot to be tried as a capability
  // call.
  for (const std::string method : {"zz_nodot", ".leading", "trailing.", "."}) {
    const auto outcome = dispatch(server, request_text(method, nullptr, "req-9"));
    const auto* missing = std::get_if<MethodNotFound>(&outcome);
    ASSERT_NE(missing, nullptr) << method;
    EXPECT_EQ(missing->method, method);
    EXPECT_EQ(missing->id, "req-9");
    // The id goes back as the text it was sent as, and the message repeats the method name
    // unchanged.
    EXPECT_EQ(outcome_to_response(outcome).document(),
              (boost::json::object{
                  {"error", boost::json::object{{"code", -32601},
                                                {"message", "Method not found: " + method}}},
                  {"id", "req-9"},
                  {"jsonrpc", "2.0"}}));
  }
}

TEST_F(DispatchTest, EnforcedGateRefusesProtectedNamesBeforeAnythingRuns) {
  // Set before make_server, because the server takes its gate mode when it is created.
  env_.set("HALVEX_AUTH_MODE", "enforce");
  const auto server = make_server();
  // Stops the test here if the mode did not take hold, since the cases below would then say
  // nothing about an enforced gate.
  ASSERT_TRUE(server->gate_mode.enforce);
  test_logs::LogCapture logs{std::string(base::log_targets::kNeuralApiServerRpc)};

  struct Case {
    std::string method;
    boost::json::value params;
    CallerOrigin origin;
    bool refused;
  };
  const boost::json::object no_params;
  // The gate goes by the full name and the origin: "health" is refused while "health.check"
  // passes, and "graph.list" passes from loopback but not from a remote caller. "zz_protected" is
  // in no table and is still refused, so the gate comes before the lookup. A token that is a
  // number, such as 5, counts as no token.
  const std::vector<Case> cases = {
      {"lifecycle.apoptosis", nullptr, CallerOrigin::Loopback, true},
      {"zz_protected", nullptr, CallerOrigin::Loopback, true},
      {"health", nullptr, CallerOrigin::Loopback, true},
      {"identity", nullptr, CallerOrigin::Loopback, true},
      {"zz_protected", boost::json::object{{"_bearer_token", 5}}, CallerOrigin::Loopback, true},
      // Without a security vantle no token is confirmed, whatever its claims say.
      {"zz_protected", boost::json::object{{"_bearer_token", token_with_scope("*")}},
       CallerOrigin::Loopback, true},
      {"graph.list", nullptr, CallerOrigin::Remote, true},
      {"graph.list", nullptr, CallerOrigin::Loopback, false},
      {"health.check", nullptr, CallerOrigin::Remote, false},
      {"auth.mode", nullptr, CallerOrigin::Loopback, false},
      {"identity.get", nullptr, CallerOrigin::Remote, false},
  };
  for (const auto& c : cases) {
    const auto outcome = dispatch(server, request_text(c.method, c.params, 42), c.origin);
    EXPECT_EQ(refused(outcome), c.refused) << c.method;
    // Calls that pass the gate end in whatever their own route answers, so for them nothing beyond
    // the absence of a refusal is checked.
    if (!c.refused) continue;
    // A refusal names the method and carries the request's id, 42, so the caller can match it to
    // the call.
    EXPECT_EQ(
        outcome_to_response(outcome).document(),
        (boost::json::object{
            {"error", boost::json::object{{"code", -32001},
                                          {"message", "Permission denied: method '" + c.method +
                                                          "' requires a capability "
                                                          "token"}}},
            {"id", 42},
            {"jsonrpc", "2.0"}}));
  }
  // A refused name never reaches the capability-call fallback.
  EXPECT_EQ(logs.count(spdlog::level::debug, "📡 Semantic fallback: lifecycle.apoptosis"), 0u);
}

TEST_F(DispatchTest, PermissiveGateLetsProtectedNamesThroughWithAWarning) {
  env_.set("HALVEX_AUTH_MODE", "permissive");
  const auto server = make_server();
  test_logs::LogCapture gate_logs{std::string(base::log_targets::kMethodGate)};
  const auto outcome = dispatch(server, request_text("zz_protected"));
  // The name has no dot, so once past the gate it can only end as an unknown method. Getting that
  // outcome, and not a refusal, shows that the gate let the call through.
  EXPECT_TRUE(std::holds_alternative<MethodNotFound>(outcome));
  // Only the start of the message is matched, and exactly one warning is expected for the one
  // call.
  EXPECT_EQ(gate_logs.count(spdlog::level::warn,
                            "method gate: unauthenticated call to protected method (permissive"),
            1u);
}

TEST_F(DispatchTest, ConfirmedTokenPassesTheEnforcedGateWhenItsScopeCovers) {
  env_.set("HALVEX_AUTH_MODE", "enforce");
  const auto server = make_server();
  const std::string socket = dir_.file("ferrox.sock");
  auto ferrox = test_support::start_standin(
      "ferrox", socket,
      boost::json::parse(R"({"methods":{"auth.verify_ionic":{"result":{"valid":true}}}})"));
  // Comes after make_server, which clears this socket.
  server->security_provider_socket = socket;

  // The scope "*" covers the method, so the call passes the gate and then fails as an unknown
  // method, which is as far as a name without a dot can get.
  const auto covered = dispatch(
      server,
      request_text("zz_protected", boost::json::object{{"_bearer_token", token_with_scope("*")}}));
  EXPECT_TRUE(std::holds_alternative<MethodNotFound>(covered));
  // This token is confirmed just like the first, but "crypto.*" does not cover "zz_protected", so
  // confirmation alone is not enough to pass.
  const auto narrow = dispatch(
      server, request_text("zz_protected",
                           boost::json::object{{"_bearer_token", token_with_scope("crypto.*")}}));
  EXPECT_TRUE(refused(narrow));
}

TEST_F(DispatchTest, TraceOfTheFullRequestNeverShowsTheToken) {
  const auto server = make_server();
  test_logs::LogCapture logs{std::string(base::log_targets::kNeuralApiServerRpc)};
  const std::string secret = "sekrit-token-4711";
  const std::string text =
      request_text("zz_traced", boost::json::object{{"_bearer_token", secret}, {"n", 1}});
  // The text goes in once through the dispatcher, with white space around it, and once through the
  // message handler, because each path must redact the token on its own way to the log.
  dispatch(server, "  " + text + "\n");
  test_support::run(io_, handle_message(server, text, CallerOrigin::Loopback));

  // The two traces are counted first. Without that, the missing secret further down could just
  // mean that nothing was logged.
  EXPECT_EQ(logs.count(spdlog::level::trace, "📥 Full request: "), 2u);
  EXPECT_TRUE(logs.has(spdlog::level::debug, "📥 Request: zz_traced (id: 1)"));
  EXPECT_FALSE(logs.contains(secret));
}

// An announce's attestation is a bearer token that the security vantle is asked to verify.
TEST_F(DispatchTest, TraceOfAnAnnounceNeverShowsItsAttestation) {
  const auto server = make_server();
  test_logs::LogCapture logs{std::string(base::log_targets::kNeuralApiServerRpc)};
  const std::string secret = "attested-4711";
  // The outcome is ignored on purpose: whether the announce succeeds does not matter here, only
  // what its trace shows.
  dispatch(server, request_text("vantle.announce", boost::json::object{{"vantle", "zz-announced"},
                                                                       {"socket", "/nowhere.sock"},
                                                                       {"attestation", secret}}));

  EXPECT_EQ(logs.count(spdlog::level::trace, "📥 Full request: "), 1u);
  // The member stays in the trace with its value replaced, so a reader can still see that an
  // attestation was sent.
  EXPECT_TRUE(logs.contains(R"("attestation":"[REDACTED]")"));
  EXPECT_FALSE(logs.contains(secret));
}

TEST_F(DispatchTest, NameOutsideTheTableWithDomainAndOperationBecomesACapabilityCall) {
  const auto server = make_server();
  test_logs::LogCapture logs{std::string(base::log_targets::kNeuralApiServerRpc)};
  // A second dot does not disqualify a name: "zzstore.put_blob.v2" has text on both sides of its
  // first dot, which is enough for the fallback.
  const auto outcome =
      dispatch(server, request_text("zzstore.put_blob.v2", boost::json::object{{"a", 1}}));
  // No provider is set up, so the call is not expected to succeed. What matters is that it was
  // tried as a capability call instead of being turned away as unknown.
  EXPECT_FALSE(std::holds_alternative<MethodNotFound>(outcome));
  EXPECT_TRUE(
      logs.has(spdlog::level::debug, "📡 Semantic fallback: zzstore.put_blob.v2 → capability.call"));
}

// Each request runs the row its own method found, and a row that reads its params as records
// gets the members its own text gave twice: alone, read by the dispatcher or by the message
// handler, and as a batch member after a notification that the batch does not run.
TEST_F(DispatchTest, EachRequestRunsItsOwnRouteWithTheMembersItsOwnTextRepeated) {
  const auto server = make_server();
  // The member "vantle" appears twice, with "a" and then "b". An ordinary JSON object keeps only
  // one of them, so the repetition has to be carried to the handler separately from the parsed
  // value.
  const std::string repeated = R"("params":{"vantle":"a","socket":"/s","vantle":"b"})";
  // The reply to an announce whose params could not be read as a record. The handler's failure is
  // reported as an internal error, -32603.
  const auto unreadable = [](int id) {
    return boost::json::value{
        {"error",
         {{"code", -32603}, {"message", "Internal error: Invalid vantle.announce payload"}}},
        {"id", id},
        {"jsonrpc", "2.0"}};
  };
  const auto not_found = [](std::string_view method, int id) {
    return boost::json::value{
        {"error", {{"code", -32601}, {"message", fmt::format("Method not found: {}", method)}}},
        {"id", id},
        {"jsonrpc", "2.0"}};
  };
  const std::string single =
      R"({"jsonrpc":"2.0","id":7,"method":"vantle.announce",)" + repeated + "}";

  EXPECT_EQ(outcome_to_response(dispatch(server, single)).document(), unreadable(7));
  // The message handler may return no reply at all, as it does when there is nothing to answer.
  // That becomes a null value here, which equals none of the expected replies and so fails the
  // comparison.
  const auto handled = [&](std::string text) {
    auto reply =
        test_support::run(io_, handle_message(server, std::move(text), CallerOrigin::Loopback));
    return reply ? std::move(*reply).document() : boost::json::value();
  };
  EXPECT_EQ(handled(single), unreadable(7));
  // The first member has no id, so it is a notification and gets no reply: four members go in and
  // three replies come out, in the order of ids 1, 2 and 3. The repetition must stay with id 2. If
  // it were counted by position without the skipped notification, it would land on a neighbour.
  EXPECT_EQ(handled(R"([{"jsonrpc":"2.0","method":"vantle.announce",)" + repeated + "}," +
                    R"({"jsonrpc":"2.0","id":1,"method":"zz_a"},)" +
                    R"({"jsonrpc":"2.0","id":2,"method":"vantle.announce",)" + repeated + "}," +
                    R"({"jsonrpc":"2.0","id":3,"method":"zz_b"}])"),
            (boost::json::array{not_found("zz_a", 1), unreadable(2), not_found("zz_b", 3)}));
}

// A message whose requests' routes read their params as records is read once, repetitions and
// all, whether its params repeat a member or not, alone or in a batch, by the message handler
// and by the dispatcher: the bytes read are the text's, once.
TEST_F(DispatchTest, RequestsThatReadTheirParamsAsRecordsAreReadOnce) {
  const auto server = make_server();
  // Four single requests cover two routes, each without and with a repeated member. In the last
  // one a member repeats both at the top ("name") and inside "config" ("x").
  const std::string announce =
      R"({"jsonrpc":"2.0","id":7,"method":"vantle.announce","params":{"vantle":5}})";
  const std::string announce_repeating = R"({"jsonrpc":"2.0","id":8,"method":"vantle.announce",)"
                                         R"("params":{"vantle":"a","socket":"/s","vantle":"b"}})";
  const std::string agent = R"({"jsonrpc":"2.0","id":9,"method":"agent.create","params":{}})";
  const std::string agent_repeating = R"({"jsonrpc":"2.0","id":10,"method":"agent.create",)"
                                      R"("params":{"name":"a","config":{"x":1,"x":2},"name":"b"}})";
  const std::string singles[] = {announce, announce_repeating, agent, agent_repeating};
  std::vector<std::string> replies;
  for (const std::string& text : singles) {
    SCOPED_TRACE(text);
    // The counter belongs to the thread and keeps growing, so only the difference around a call is
    // meaningful. It works because the io_context is driven on the thread that runs the test.
    std::size_t before = json::bytes_read_on_this_thread();
    auto reply = test_support::run(io_, handle_message(server, text, CallerOrigin::Loopback));
    // One pass over the text adds exactly its size; a second pass to look for repetitions would
    // add it again and fail here.
    EXPECT_EQ(json::bytes_read_on_this_thread() - before, text.size());
    ASSERT_TRUE(reply);
    // Kept as sorted text so that the dispatcher's reply below can be compared without regard to
    // member order. The replies stay in the order of the requests, so indexes 2 and 3 further down
    // are the two agent requests.
    replies.push_back(json::to_sorted_text(std::move(*reply).document()));
    // Taken afresh, because the message handler has already moved the counter.
    before = json::bytes_read_on_this_thread();
    const auto outcome = dispatch(server, text);
    EXPECT_EQ(json::bytes_read_on_this_thread() - before, text.size());
    // Both ways in must give the same answer, not merely cost the same number of bytes.
    EXPECT_EQ(json::to_sorted_text(outcome_to_response(outcome).document()), replies.back());
  }
  // The repetitions found in that one pass are still refused, by name.
  EXPECT_NE(replies[3].find("duplicate field `name`"), std::string::npos) << replies[3];
  // The counterpart without repetitions must not mention a duplicate, which shows that the refusal
  // above comes from the text itself and not from the route.
  EXPECT_EQ(replies[2].find("duplicate field"), std::string::npos) << replies[2];
  // The second batch puts a request without params between two that repeat members, so the single
  // pass has to keep the repetitions of each apart.
  const std::string batches[] = {
      "[" + announce + "," + agent + "]",
      "[" + announce_repeating + "," + R"({"jsonrpc":"2.0","id":1,"method":"zz_a"},)" +
          agent_repeating + "]",
  };
  for (const std::string& text : batches) {
    SCOPED_TRACE(text);
    const std::size_t before = json::bytes_read_on_this_thread();
    test_support::run(io_, handle_message(server, text, CallerOrigin::Loopback));
    // The size includes the brackets and commas of the batch, so the members are not read a second
    // time one by one.
    EXPECT_EQ(json::bytes_read_on_this_thread() - before, text.size());
  }
}

TEST(ReplyForms, HandlerErrorsKeepAVantlesCodeElseBecomeInternalErrors) {
  struct Case {
    base::ErrorChain error;
    int code;
    std::string message;
  };
  // The first error has no code of its own: it becomes -32603, and its message is the outermost
  // context, "graph not found", not the cause beneath it. The second carries -32042 from a vantle,
  // and both that code and its text win over the context "forward failed" added afterwards.
  const std::vector<Case> cases = {
      {base::ErrorChain::because("no such file").context("graph not found"), -32603,
       "Internal error: graph not found"},
      {base::ErrorChain::because("vantle said no")
           .with_rpc_error(-32042, "quota exhausted")
           .context("forward failed"),
       -32042, "quota exhausted"},
  };
  for (const auto& c : cases) {
    // One expected reply serves both builders, since a handler's failure and a capability call's
    // failure must look the same to the client.
    const auto expected = boost::json::value(boost::json::object{
        {"error", boost::json::object{{"code", c.code}, {"message", c.message}}},
        {"id", "x"},
        {"jsonrpc", "2.0"}});
    EXPECT_EQ(outcome_to_response(handler_reply(c.error, "x")).document(), expected) << c.message;
    // A failed capability call drops its routing trace.
    EXPECT_EQ(
        outcome_to_response(capability_call_reply({c.error, boost::json::value("trace")}, "x"))
            .document(),
        expected)
        << c.message;
  }
}

TEST(ReplyForms, CapabilityCallSuccessCarriesItsRoutingTraceWhenThereIsOne) {
  // The trace goes beside "result" as "_routing" and not into it, so the provider's answer stays
  // as it was.
  const boost::json::value traced =
      outcome_to_response(
          capability_call_reply(
              {boost::json::value(boost::json::object{{"ok", true}}), boost::json::value("hops")},
              3))
          .document();
  EXPECT_EQ(traced, (boost::json::object{{"_routing", "hops"},
                                         {"id", 3},
                                         {"jsonrpc", "2.0"},
                                         {"result", boost::json::object{{"ok", true}}}}));
  // Without a trace the member is left out, not set to null. The id is the opposite case: a null
  // id is still written. The result may be any JSON value, here the number 7.
  const boost::json::value plain =
      outcome_to_response(capability_call_reply({boost::json::value(7), std::nullopt}, nullptr))
          .document();
  EXPECT_EQ(plain, (boost::json::object{{"id", nullptr}, {"jsonrpc", "2.0"}, {"result", 7}}));
}

TEST(ReplyForms, AResultThatCameAsTextIsWrittenAsTheSameReplyReadWhole) {
  // The members are out of order at both levels, "b" before "a" and "d" before "c", so the two
  // ways of writing agree only if both really sort.
  const std::string answer = R"({"b":[{"d":1,"c":2}],"a":"x"})";
  // The id is written next to a result that is already text, so each kind is tried, including an
  // object whose own members need sorting.
  const boost::json::value ids[] = {nullptr, 7, "req-1", boost::json::object{{"z", 1}, {"y", 2}}};
  for (const auto& id : ids) {
    SCOPED_TRACE(boost::json::serialize(id));
    const auto relayed = outcome_to_response(capability_call_reply(
        {json::Relayed::from_sorted_text(*json::sorted_text_of(answer)), std::nullopt}, id));
    const auto read_whole = outcome_to_response(
        capability_call_reply({json::Relayed(*json::read(answer)), std::nullopt}, id));
    // Makes sure the reply really stayed text. Otherwise the comparison below would set two
    // replies built the same way against each other.
    EXPECT_TRUE(relayed.is_text());
    std::string a;
    std::string b;
    relayed.write_sorted(a);
    read_whole.write_sorted(b);
    EXPECT_EQ(a, b);
  }
  // With a routing trace the reply is put together whole.
  const auto traced = outcome_to_response(capability_call_reply(
      {json::Relayed::from_sorted_text(R"({"ok":true})"), boost::json::value("hops")}, 3));
  EXPECT_EQ(traced.document(),
            (boost::json::object{{"_routing", "hops"},
                                 {"id", 3},
                                 {"jsonrpc", "2.0"},
                                 {"result", boost::json::object{{"ok", true}}}}));
}

}  // namespace
}  // namespace halvex::neural_api_server
