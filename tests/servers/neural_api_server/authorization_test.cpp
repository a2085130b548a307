/*
 * Checks how the params of a capability call come to carry the caller's authorization. A
 * CallerContext holds the token and, once that is confirmed, its claims; context_for puts one
 * together by hand, while from_bearer_token obtains one by asking a verifier. enrich passes
 * socket, params and context to authorize_capability_call, and the result is compared with a JSON
 * template filled in by expand. The context has to be complete first, because the enrichment reads
 * the verdict from it. The last two tests watch side effects instead: connections made to the
 * verifier, and log lines.
 */
#include "servers/neural_api_server/dispatch/authorization.hpp"

#include "core/ipc/connection.hpp"
#include "core/method_gate/ionic.hpp"
#include "core/method_gate/token_support.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_api_server {
namespace {

namespace asio = boost::asio;
using core::method_gate::CallerContext;
using core::method_gate::CallerOrigin;
using core::method_gate::IonicTokenClaims;
using core::method_gate::testing::token_with;

// The resources leave out timeout_ms, which is why the envelope below shows it as null; sub and
// scope are not part of the envelope.
const std::string kEnvelopeClaims =
    R"({"sub":"agent-7","scope":["crypto.*"],)"
    R"("resources":{"mem":1048576,"cpu":0.5,"method_allowlist":["crypto.sign"]}})";
// With no resources among the claims, the enriched params get no _resource_envelope at all.
const std::string kPlainClaims = R"({"sub":"agent-7","scope":["crypto.*"]})";
// The envelope of kEnvelopeClaims as providers receive it: every limit present, null when unset.
const std::string kEnvelopeJson =
    R"({"mem":1048576,"cpu":0.5,"timeout_ms":null,"method_allowlist":["crypto.sign"]})";

// A caller context as the dispatcher builds it: the token as received and, when the security
// vantle confirmed it, the claims read from it.
CallerContext context_for(const std::optional<std::string>& token, bool confirmed) {
  CallerContext context;
  context.bearer_token = token;
  // Absent claims are how an unconfirmed token shows itself to the enrichment, so a token that was
  // not confirmed is never decoded here.
  if (token && confirmed) context.claims = IonicTokenClaims::decode(*token);
  return context;
}

boost::json::value enrich(const std::optional<std::filesystem::path>& socket,
                          std::optional<boost::json::value> params, CallerContext context) {
  return authorize_capability_call(socket, std::move(params), std::move(context));
}

// `text` as JSON, with every "TOKEN" and "ENVELOPE" standing for the token and the envelope.
boost::json::value expand(std::string text, const std::string& token) {
  // The marks include their quotes, so "TOKEN" becomes another JSON string while "ENVELOPE"
  // becomes an object, not a string holding one. With the token a.b.c, {"t":"TOKEN"} turns into
  // {"t":"a.b.c"}.
  for (const auto& [mark, with] :
       {std::pair<std::string, std::string>{"\"TOKEN\"", "\"" + token + "\""},
        {"\"ENVELOPE\"", kEnvelopeJson}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), with);
      // Continuing after the inserted text keeps the search from matching inside a replacement and
      // looping on it.
      at += with.size();
    }
  }
  return boost::json::parse(text);
}

// The stand-in security vantle on `socket`, answering every "auth.verify_ionic" with `valid`.
test_support::ChildProcess start_ferrox(const std::string& socket, bool valid) {
  boost::json::object verdict{{"valid", valid}};
  boost::json::object script{
      {"methods",
       boost::json::object{{"auth.verify_ionic", boost::json::object{{"result", verdict}}}}}};
  return test_support::start_standin("ferrox", socket, boost::json::value(std::move(script)));
}

// Selects the socket path a case passes to enrich. Dead is a path where nothing answers, None is
// no path at all, and they differ in effect: a confirmed token stays verified with Dead but is
// reported as unverified with None.
enum class Verifier { Confirms, Refuses, Dead, None };

TEST(EnrichCapabilityCall, CopiesTheCallersAuthorizationIntoObjectParams) {
  test_support::TempDir dir;
  const auto confirming = dir.file("confirms.sock");
  const auto refusing = dir.file("refuses.sock");
  const auto dead = dir.file("dead.sock");
  const auto confirms = start_ferrox(confirming, true);
  const auto refuses = start_ferrox(refusing, false);
  test_support::make_dead_socket(dead);

  const std::string with_envelope = token_with(kEnvelopeClaims);
  const std::string plain = token_with(kPlainClaims);
  const std::string unreadable = token_with("not json");

  struct Case {
    const char* name;
    std::optional<std::string> params;  // none: the request had no params
    std::optional<std::string> token;
    // Decides whether the context gets claims, and with them the verdict. The verifier field only
    // picks the socket: the "vouched for but unreadable" case names a confirming one and still
    // expects _token_verified to be false.
    bool confirmed_at_gate;
    Verifier verifier;
    std::string expected;
  };
  // Missing and null params become an object, while arrays and strings pass through unchanged. In
  // an object, the caller's own top-level _resource_envelope and _token_verified are dropped or
  // overwritten, but the same name nested in args is left alone. A token in the context is always
  // written to _bearer_token, even a refused one; the envelope appears only when the context has
  // claims with resources.
  const Case cases[] = {
      {"no params", std::nullopt, std::nullopt, false, Verifier::Confirms, "{}"},
      {"null params", "null", std::nullopt, false, Verifier::Confirms, "{}"},
      {"array params", "[1,2]", with_envelope, true, Verifier::Confirms, "[1,2]"},
      {"string params", R"("crypto.sign")", with_envelope, true, Verifier::Confirms,
       R"("crypto.sign")"},
      {"no token: forged members dropped",
       R"({"capability":"crypto","args":{"_token_verified":true},)"
       R"("_resource_envelope":{"mem":1},"_token_verified":true})",
       std::nullopt, false, Verifier::Confirms,
       R"({"capability":"crypto","args":{"_token_verified":true}})"},
      {"token member not a string", R"({"capability":"crypto","_bearer_token":42})", std::nullopt,
       false, Verifier::Confirms, R"({"capability":"crypto","_bearer_token":42})"},
      {"confirmed token with envelope",
       R"({"capability":"crypto","_bearer_token":"TOKEN","_token_verified":false})", with_envelope,
       true, Verifier::Confirms,
       R"({"capability":"crypto","_bearer_token":"TOKEN","_resource_envelope":"ENVELOPE",)"
       R"("_token_verified":true})"},
      {"confirmed token without envelope", R"({"capability":"crypto"})", plain, true,
       Verifier::Confirms,
       R"({"capability":"crypto","_bearer_token":"TOKEN","_token_verified":true})"},
      {"vouched for but unreadable", R"({"capability":"crypto","_resource_envelope":{}})",
       unreadable, false, Verifier::Confirms,
       R"({"capability":"crypto","_bearer_token":"TOKEN","_token_verified":false})"},
      {"refused token", R"({"capability":"crypto"})", with_envelope, false, Verifier::Refuses,
       R"({"capability":"crypto","_bearer_token":"TOKEN","_token_verified":false})"},
      {"the gate's verdict travels: the vantle is down since", R"({"capability":"crypto"})",
       with_envelope, true, Verifier::Dead,
       R"({"capability":"crypto","_bearer_token":"TOKEN","_resource_envelope":"ENVELOPE",)"
       R"("_token_verified":true})"},
      {"no verifier socket", R"({"capability":"crypto"})", with_envelope, true, Verifier::None,
       R"({"capability":"crypto","_bearer_token":"TOKEN","_resource_envelope":"ENVELOPE",)"
       R"("_token_verified":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::filesystem::path> socket;
    switch (c.verifier) {
      case Verifier::Confirms:
        socket = confirming;
        break;
      case Verifier::Refuses:
        socket = refusing;
        break;
      case Verifier::Dead:
        socket = dead;
        break;
      case Verifier::None:
        break;
    }
    std::optional<boost::json::value> params;
    if (c.params) params = boost::json::parse(*c.params);
    const auto enriched = enrich(socket, params, context_for(c.token, c.confirmed_at_gate));
    // JSON objects compare equal whatever the order of their members, so the templates need not
    // match the order of insertion. Cases without a token have no marks to replace, which makes
    // the empty string harmless.
    EXPECT_EQ(enriched, expand(c.expected, c.token.value_or("")));
  }
}

// The real path: the dispatcher's context from a token the security vantle issued, then the
// enrichment, both asking the same vantle.
TEST(EnrichCapabilityCall, VouchesOnlyForATokenTheSecurityVantleSigned) {
  test_support::TempDir dir;
  const auto socket = dir.file("ferrox.sock");
  const auto ferrox = test_support::start_standin("ferrox", socket);
  asio::io_context io;
  const auto client = core::secure_channel::AtomicClient::unix(socket);
  const auto issued = test_support::run(
      io, client.call("auth.issue_ionic",
                      boost::json::object{{"claims", boost::json::parse(kEnvelopeClaims)}}));
  ASSERT_TRUE(issued);
  const std::string token(issued->at("token").as_string());
  std::string forged = token;
  // A reference into forged, so the next assignment changes the string itself. An 'A' becomes 'B'
  // and any other character becomes 'A', so the signature always differs while the parts before
  // it, claims included, stay as issued.
  auto& first_of_signature = forged[forged.rfind('.') + 1];
  first_of_signature = first_of_signature == 'A' ? 'B' : 'A';

  for (const auto& [sent, verified] : {std::pair{token, true}, std::pair{forged, false}}) {
    SCOPED_TRACE(verified ? "issued" : "forged");
    auto context =
        test_support::run(io, CallerContext::from_bearer_token(sent, std::filesystem::path(socket),
                                                               CallerOrigin::Loopback));
    const auto enriched =
        enrich(socket, boost::json::object{{"capability", "crypto"}}, std::move(context));
    // The forged token carries the same claims, yet its envelope must not appear: without a
    // confirmation only the token itself travels, marked as unverified.
    const auto expected =
        verified ? R"({"capability":"crypto","_bearer_token":"TOKEN",)"
                   R"("_resource_envelope":"ENVELOPE","_token_verified":true})"
                 : R"({"capability":"crypto","_bearer_token":"TOKEN","_token_verified":false})";
    EXPECT_EQ(enriched, expand(expected, sent));
  }
}

// The token is judged once per call, when the dispatcher builds the caller context; the
// enrichment only carries that verdict and never asks the security vantle again.
TEST(EnrichCapabilityCall, NeverAsksTheSecurityVantleAgain) {
  asio::io_context io;
  test_support::TempDir dir;
  const std::string socket = dir.file("ferrox.sock");
  // The handler ends at once without answering, since the test only needs the number of accepted
  // connections.
  auto server = test_support::StreamServer::unix_path(
      io, socket, [&](core::ipc::IpcStream&, std::size_t) -> asio::awaitable<void> { co_return; });
  const std::string token = token_with(kPlainClaims);

  // These three results are ignored; the calls are here to show that arrays, strings and a missing
  // token cause no connection either.
  enrich(socket, boost::json::array{1, 2}, context_for(token, true));
  enrich(socket, boost::json::value("text"), context_for(token, true));
  enrich(socket, boost::json::object{{"capability", "crypto"}}, context_for(std::nullopt, false));
  EXPECT_EQ(enrich(socket, std::nullopt, context_for(token, true)),
            expand(R"({"_bearer_token":"TOKEN","_token_verified":true})", token));
  EXPECT_EQ(enrich(socket, std::nullopt, context_for(token, false)),
            expand(R"({"_bearer_token":"TOKEN","_token_verified":false})", token));
  // A connection attempt would wait in the listen queue until the io_context runs, so without this
  // poll the count below would be zero whatever enrich did.
  io.poll();
  EXPECT_EQ(server->accepted(), 0u);
}

// The token is a secret: neither the verification call nor the enrichment may write it, or its
// claims part, to any log, at any level, whatever the verdict.
TEST(EnrichCapabilityCall, NeverLogsTheToken) {
  std::vector<std::unique_ptr<test_logs::LogCapture>> captures;
  // The order matters: the checks at the end pick the first and third captures by index.
  for (const char* name : {"learned_routing::enrichment", "halvex_core::atomic_client",
                           "halvex_core::atomic_client::atomic_rpc",
                           "halvex_core::atomic_client::atomic_transport", "core::ipc"}) {
    captures.push_back(std::make_unique<test_logs::LogCapture>(name));
  }
  test_support::TempDir dir;
  const auto confirming = dir.file("confirms.sock");
  const auto refusing = dir.file("refuses.sock");
  const auto confirms = start_ferrox(confirming, true);
  const auto refuses = start_ferrox(refusing, false);
  const std::string token = token_with(kEnvelopeClaims);
  // Cuts out the part between the first and last dot: for "aa.bbb.cc" the dots are at 2 and 6, so
  // three characters from index 3 give "bbb".
  const std::string payload =
      token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1);

  asio::io_context io;
  for (const auto& socket :
       {std::optional<std::filesystem::path>(confirming),
        std::optional<std::filesystem::path>(refusing), std::optional<std::filesystem::path>()}) {
    // The real path: the dispatcher's verification, then the enrichment.
    auto context = test_support::run(
        io, CallerContext::from_bearer_token(token, socket, CallerOrigin::Loopback));
    // The token goes in twice, through the params and through the context, so a log line printing
    // either one would be caught.
    enrich(socket, boost::json::object{{"_bearer_token", token}}, std::move(context));
  }

  // The verification requests were logged (redacted), so the captures did see the traffic.
  EXPECT_EQ(captures[2]->count(spdlog::level::trace, "Sending JSON-RPC request: "), 2u);
  // The enrichment's own logger must have written something too, or the absence checks below would
  // prove nothing about it.
  EXPECT_EQ(captures[0]->lines().size(), 2u);
  for (const auto& capture : captures) {
    EXPECT_FALSE(capture->contains(token));
    // Checked separately, because the claims part could be logged without the whole token around
    // it.
    EXPECT_FALSE(capture->contains(payload));
  }
}

}  // namespace
}  // namespace halvex::neural_api_server
