// The Dark Forest gate with real token verification: through the router against a stand-in
// Neural API, and on its own with a clock and a verifier of the test's, for the cache's lifetime
// and bound.

#include "servers/api/dark_forest_gate.hpp"

#include "api_test_support.hpp"
#include "base/log_targets.hpp"
#include "beacon_provider_test_support.hpp"
#include "servers/api/router.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvex::api {
namespace {

namespace asio = boost::asio;
using spdlog::level::debug;
using testing::beacon_accepts;
using testing::rpc_error;
using testing::ScriptedProviders;
using testing::test_state;

// The given headers replace the whole list of the built request, so a case with an empty list
// sends no token header at all.
HttpRequest gate_request(std::string method, std::string target,
                         std::vector<HttpHeader> headers = {}) {
  HttpRequest built = testing::request(std::move(method), std::move(target));
  built.headers = std::move(headers);
  return built;
}

// Spells the header in mixed case. The case for a lower-case name writes its header out by hand,
// so the two spellings are both covered.
HttpHeader token_header(std::string value) { return {"X-Dark-Forest-Token", std::move(value)}; }

// Passes each token through the gate in turn; how many were admitted.
asio::awaitable<std::size_t> admit_each(const DarkForestGate& gate,
                                        std::vector<std::string> tokens) {
  // The tokens are taken by value and live in the coroutine, but the gate is a reference, so the
  // caller has to keep it alive until the run is over.
  std::size_t admitted = 0;
  for (std::string& token : tokens) {
    // A named local rather than a temporary in the call below, so the request still exists while
    // the admission is being awaited.
    const HttpRequest request =
        gate_request("GET", "/api/v1/rendezvous/check", {token_header(token)});
    auto admitting = gate.admit(request);
    const std::optional<HttpResponse> answer = co_await std::move(admitting);
    // An empty answer means the request may go on; a response is the gate's refusal.
    if (!answer) ++admitted;
  }
  co_return admitted;
}

class DarkForestGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings of the machine running the test must not influence the gate, so they are cleared
    // and the socket directory is pointed into the temporary directory.
    env.unset_secure_channel_settings();
    env.unset("NEURAL_API_SOCKET");
    env.set("HALVEX_SOCKET_DIR", dir.path().string());
  }

  // A stand-in Neural API at a fresh path answering every verification with `reply`.
  std::string neural_api(boost::json::object reply = beacon_accepts()) {
    const std::string path = dir.file("na-" + std::to_string(++served_) + ".sock");
    providers.serve(path, path, std::move(reply));
    return path;
  }

  RouterHandle gated_router(std::string neural_api_socket) {
    // Each call builds a new gate with an empty token cache. Tests that reuse a token with another
    // router rely on this to see it verified again.
    return build_route_table(test_state(), DarkForestGateConfig{"fam", neural_api_socket, true});
  }

  HttpResponse send(const RouterHandle& router, HttpRequest request) {
    return test_support::run(io, router->handle(std::move(request)));
  }

  std::size_t asked() const { return providers.calls().size(); }
  std::string last_ciphertext() const {
    // Needs at least one recorded call, as back() on an empty container is undefined. The
    // ciphertext sits two levels down, in the params inside the params of the call.
    const auto& params = providers.calls().back().request.at("params").at("params");
    return std::string(params.at("ciphertext").as_string());
  }

  test_env::EnvScope env;
  test_support::TempDir dir;
  test_logs::LogCapture gate_logs{std::string(base::log_targets::kApiDarkForestGate)};
  test_logs::LogCapture verification_logs{std::string(base::log_targets::kApiBeaconVerification)};
  asio::io_context io;
  ScriptedProviders providers{io};
  int served_ = 0;
};

TEST_F(DarkForestGateTest, RequestsThroughTheRouter) {
  // The cases share this router and therefore its cache, which makes their order matter.
  // "token-alpha-51c2" is verified in the second case, so the later cases that send it expect 0
  // provider calls; moved to the front, one of them would need 1.
  const RouterHandle router = gated_router(neural_api());
  struct Case {
    const char* label;
    const char* method;
    const char* target;
    std::vector<HttpHeader> headers;
    unsigned status;
    std::size_t verifications;         // provider calls the request makes
    const char* ciphertext = nullptr;  // the token the last verification carried
  };
  // The hex escape stops at the dash, which is no hex digit, so the string holds the single byte
  // 0x80 between two plain parts.
  const std::string non_text = std::string("token-\x80-zeta");
  // The status tells who answered. 403 comes from the gate; 405 means the request got past it to a
  // known path that does not take the method, and 404 that it got past it and matched no route. A
  // 405 or 404 is therefore proof of admission here.
  const Case cases[] = {
      {"no token", "GET", "/api/v1/rendezvous/check", {}, 403, 0},
      {"an accepted token reaches its route",
       "GET",
       "/api/v1/rendezvous/check",
       {token_header("token-alpha-51c2")},
       405,
       1,
       "token-alpha-51c2"},
      {"the same token again comes from the cache",
       "GET",
       "/api/v1/rendezvous/check",
       {token_header("token-alpha-51c2")},
       405,
       0},
      {"an accepted token on a path no route serves",
       "GET",
       "/nothing",
       {token_header("token-alpha-51c2")},
       404,
       0},
      {"the header name in lower case",
       "GET",
       "/api/v1/rendezvous/check",
       {{"x-dark-forest-token", "token-beta-8e03"}},
       405,
       1,
       "token-beta-8e03"},
      {"of two headers only the first counts",
       "GET",
       "/api/v1/rendezvous/check",
       {token_header("token-gamma-27d9"), token_header("token-alpha-51c2")},
       405,
       1,
       "token-gamma-27d9"},
      {"a byte of 0x80 is not text",
       "GET",
       "/api/v1/rendezvous/check",
       {token_header(non_text)},
       403,
       0},
      {"a tab is text",
       "GET",
       "/api/v1/rendezvous/check",
       {token_header("token\tdelta-6b40")},
       405,
       1,
       "token\tdelta-6b40"},
      {"an empty value is the empty token",
       "GET",
       "/api/v1/rendezvous/check",
       {token_header("")},
       405,
       1,
       ""},
      {"an ACME challenge passes without a token",
       "GET",
       "/.well-known/acme-challenge/abc",
       {},
       404,
       0},
      {"/.well-known without its slash is no ACME path", "GET", "/.well-known", {}, 403, 0},
      {"dot segments are not resolved: the gate passes, no route matches",
       "GET",
       "/.well-known/../api/v1/trust/identity",
       {},
       404,
       0},
      {"a preflight without a token is refused", "OPTIONS", "/api/v1/rendezvous/check", {}, 403, 0},
      {"a preflight with an accepted token reaches CORS",
       "OPTIONS",
       "/nothing",
       {token_header("token-alpha-51c2")},
       200,
       0},
      {"the health paths stay the gate's own", "GET", "/api/v1/health/live?x=1", {}, 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t before = asked();
    const HttpResponse response = send(router, gate_request(c.method, c.target, c.headers));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(asked() - before, c.verifications);
    // If no call was made, the count above has already failed, and reading the last ciphertext
    // would show an older request's token or touch an empty list.
    if (c.ciphertext != nullptr && asked() > before) {
      EXPECT_EQ(last_ciphertext(), c.ciphertext);
    }
    if (c.status == 403) {
      // A refusal says nothing about its reason in the body, yet it still carries the frame
      // header.
      EXPECT_TRUE(response.body.empty());
      EXPECT_EQ(response.header("x-frame-options"), "DENY");
    }
  }

  // The logged paths are the targets as sent, dot segments included, which shows what the gate
  // matched against.
  EXPECT_TRUE(gate_logs.has(debug, "Gate bypass for ACME path: /.well-known/acme-challenge/abc"));
  EXPECT_TRUE(
      gate_logs.has(debug, "Gate bypass for ACME path: /.well-known/../api/v1/trust/identity"));
  // For the tokens with a tab and with the byte 0x80 only the tail is searched for: a log could
  // write those bytes in another form, and a search for the whole token would then miss the leak.
  for (const char* token :
       {"token-alpha-51c2", "token-beta-8e03", "token-gamma-27d9", "delta-6b40", "zeta"}) {
    EXPECT_FALSE(gate_logs.contains(token)) << token;
    EXPECT_FALSE(verification_logs.contains(token)) << token;
  }
}

TEST_F(DarkForestGateTest, OnlyAVerificationAdmitsAndRefusalsAreNotRemembered) {
  struct Case {
    const char* label;
    boost::json::object reply;
    unsigned status;
  };
  // The gate is set up for the family "fam", so the first case shows that a different family in
  // the reply does not turn a successful verification into a refusal.
  const Case cases[] = {
      {"a provider naming another family still admits",
       {{"result", {{"success", true}, {"plaintext", "p"}, {"family_id", "other"}}}},
       405},
      {"a refusal", {{"result", {{"success", false}, {"plaintext", "p"}}}}, 403},
      {"a provider error", rpc_error("no beacon provider"), 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new provider and router for each case, so the same token starts out unknown each time and
    // the admission in the first case cannot carry over to the refusals.
    const RouterHandle router = gated_router(neural_api(c.reply));
    for (int round = 0; round < 2; ++round) {
      const std::size_t before = asked();
      const HttpResponse response = send(router, gate_request("GET", "/api/v1/rendezvous/check",
                                                              {token_header("token-eta-0d1f")}));
      EXPECT_EQ(response.status, c.status);
      // An admitted token is asked about once; a refused one every time.
      EXPECT_EQ(asked() - before, round == 0 || c.status == 403 ? 1u : 0u);
    }
  }
}

TEST_F(DarkForestGateTest, AnAcceptedTokenIsTakenFromTheCacheForThreeHundredSeconds) {
  // The gate's clock reads this variable by reference, so assigning to it moves time without
  // waiting.
  std::uint64_t now = 1000;
  const DarkForestGate gate(DarkForestGateConfig{"fam", neural_api(), true}, {},
                            [&now] { return now; });
  // The expected number is the running total since the start of the test, not the calls made by
  // the step.
  struct Step {
    std::uint64_t at;
    std::size_t asked_total;
  };
  // Verified at 1000: valid while the time is below 1300, then verified again and valid until
  // 1600.
  for (const Step& step :
       {Step{1000, 1}, Step{1299, 1}, Step{1300, 2}, Step{1599, 2}, Step{1600, 3}}) {
    now = step.at;
    EXPECT_EQ(test_support::run(io, admit_each(gate, {"token-theta-93aa"})), 1u) << step.at;
    EXPECT_EQ(asked(), step.asked_total) << step.at;
  }
  // Of the five steps, 1299 and 1599 are answered from the cache, while 1000, 1300 and 1600 are
  // verified.
  EXPECT_EQ(gate_logs.count(debug, "🌲 Token verified (cached)"), 2u);
  EXPECT_EQ(gate_logs.count(debug, "🌲 Token verified via Roduv Ozuvuz"), 3u);

  // Every copy of the gate shares its cache, as every request to one router does.
  const DarkForestGate copy = gate;
  // The verification at 1600 holds until 1900, so at 1601 the copy has to find it in the shared
  // cache; a cache of its own would make a fourth call.
  now = 1601;
  EXPECT_EQ(test_support::run(io, admit_each(copy, {"token-theta-93aa"})), 1u);
  EXPECT_EQ(asked(), 3u);
}

TEST_F(DarkForestGateTest, AFullCacheDropsTheTokenThatExpiresFirst) {
  std::uint64_t now = 1000;
  std::vector<std::string> verified;
  // A coroutine lambda keeps its captures in the closure and not in the coroutine's frame, so the
  // closure has to outlive each run. This local does, being declared before the gate and used
  // until the end of the test.
  const GateTokenVerifier verifier =
      [&verified](
          std::string family, std::string token,
          std::optional<std::string>) -> asio::awaitable<std::optional<BeaconVerification>> {
    // Every token is accepted, so the length of this list is the number of times the cache had no
    // answer.
    verified.push_back(token);
    co_return BeaconVerification{family, "p"};
  };
  const DarkForestGate gate(DarkForestGateConfig{"fam", std::nullopt, true}, verifier,
                            [&now] { return now; });
  auto admit = [&](std::uint64_t at, std::vector<std::string> tokens) {
    now = at;
    // Taken before the move below, after which the size of the vector is no longer specified.
    const std::size_t count = tokens.size();
    EXPECT_EQ(test_support::run(io, admit_each(gate, std::move(tokens))), count);
  };

  // "old" expires at 1300, the others at 1400: the cache is full.
  admit(1000, {"old"});
  std::vector<std::string> others;
  // The bound leaves one place free: capacity minus one tokens plus "old" fill the cache exactly.
  for (std::size_t i = 0; i + 1 < kGateTokenCacheCapacity; ++i) {
    others.push_back("t" + std::to_string(i));
  }
  admit(1100, others);
  ASSERT_EQ(verified.size(), kGateTokenCacheCapacity);

  // Nothing has expired at 1200: the new token pushes out "old", and only "old".
  admit(1200, {"new"});
  // The others must still be cached, all of them. Had the new token displaced one of these
  // instead, it would be verified again here and the count below would be too high.
  admit(1200, others);
  admit(1200, {"new"});
  EXPECT_EQ(verified.size(), kGateTokenCacheCapacity + 1);
  // "old" would have been valid until 1300, so being verified again at 1200 can only mean that it
  // was pushed out.
  admit(1200, {"old"});
  ASSERT_EQ(verified.size(), kGateTokenCacheCapacity + 2);
  EXPECT_EQ(verified.back(), "old");
}

}  // namespace
}  // namespace halvex::api
