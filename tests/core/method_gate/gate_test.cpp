#include "core/method_gate/gate.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace halvex::core::method_gate {
namespace {

using test_logs::LogCapture;

constexpr GateMode kEnforce{true};
constexpr GateMode kPermissive{false};

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

CallerContext context_with(std::optional<IonicTokenClaims> claims,
                           CallerOrigin origin = CallerOrigin::Loopback) {
  CallerContext context;
  context.origin = origin;
  if (claims) context.bearer_token = "header.payload.signature";
  context.claims = std::move(claims);
  return context;
}

IonicTokenClaims scoped(std::vector<std::string> scope) {
  IonicTokenClaims claims;
  claims.scope = std::move(scope);
  return claims;
}

IonicTokenClaims with_allowlist(std::optional<std::vector<std::string>> allowlist) {
  IonicTokenClaims claims = scoped({"*"});
  claims.resources = ResourceEnvelope{};
  claims.resources->method_allowlist = std::move(allowlist);
  return claims;
}

TEST(MethodGate, DecidesInEnforceMode) {
  const auto none = std::optional<IonicTokenClaims>();
  IonicTokenClaims expired = scoped({"*"});
  expired.exp = now_seconds() - 1;
  IonicTokenClaims live = scoped({"*"});
  live.exp = now_seconds() + 3600;

  struct Case {
    const char* method;
    CallerContext context;
    bool allowed;
  };
  const Case cases[] = {
      // Public methods need nothing.
      {"health.check", context_with(none, CallerOrigin::Remote), true},
      {"health.deep.probe", context_with(none), true},
      {"identity.get", context_with(none), true},
      {"auth.check", context_with(none), true},
      {"auth.mode", context_with(none), true},
      {"auth.peer_info", context_with(none), true},
      {"lifecycle.status", context_with(none), true},
      {"capability.list", context_with(none), true},
      {"capabilities.list", context_with(none), true},
      {"health", context_with(none), false},
      {"auth.verify_ionic", context_with(none), false},
      {"identity.set", context_with(none), false},
      {"Health.check", context_with(none), false},
      // Local operations: open to local callers, protected for remote ones.
      {"graph.execute", context_with(none), true},
      {"graph.execute", context_with(none, CallerOrigin::Unix), true},
      {"composition.test_swap", context_with(none), true},
      {"deploy.start", context_with(none), true},
      {"graph.execute", context_with(none, CallerOrigin::Remote), false},
      {"deploy.start", context_with(none, CallerOrigin::Remote), false},
      {"graph.execute", context_with(scoped({"graph.*"}), CallerOrigin::Remote), true},
      {"graphs.list", context_with(none), false},
      // Scope grammar.
      {"crypto.sign", context_with(scoped({"crypto.*"})), true},
      {"crypto.", context_with(scoped({"crypto.*"})), true},
      {"crypto.sub.op", context_with(scoped({"crypto.*"})), true},
      {"crypto", context_with(scoped({"crypto.*"})), false},
      {"cryptography.x", context_with(scoped({"crypto.*"})), false},
      {"Crypto.sign", context_with(scoped({"crypto.*"})), false},
      {"anything.at.all", context_with(scoped({"*"})), true},
      {"storage.put", context_with(scoped({"storage.put"})), true},
      {"storage.get", context_with(scoped({"storage.put"})), false},
      {"crypto.sign", context_with(scoped({"storage.put", "crypto.sign"})), true},
      {"crypto.sign", context_with(scoped({})), false},
      {"crypto.sign", context_with(none), false},
      // Expiry.
      {"crypto.sign", context_with(expired), false},
      {"crypto.sign", context_with(live), true},
      // Allowlist: an empty list allows nothing, an absent one restricts nothing.
      {"crypto.sign", context_with(with_allowlist(std::vector<std::string>{})), false},
      {"crypto.sign", context_with(with_allowlist(std::nullopt)), true},
      {"crypto.sign", context_with(with_allowlist(std::vector<std::string>{"crypto.sign"})), true},
      {"crypto.verify", context_with(with_allowlist(std::vector<std::string>{"crypto.sign"})),
       false},
      {"health.check", context_with(with_allowlist(std::vector<std::string>{})), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.method << " from " << to_string(c.context.origin));
    const auto refusal = MethodGate::check(kEnforce, c.method, c.context);
    EXPECT_EQ(!refusal, c.allowed);
    if (refusal) {
      EXPECT_EQ(*refusal, types::JsonRpcError::permission_denied(c.method));
    }
    // Permissive mode lets every one of them through.
    EXPECT_FALSE(MethodGate::check(kPermissive, c.method, c.context));
  }
}

TEST(MethodGate, TheRefusalCarriesNoReason) {
  const auto refusal = MethodGate::check(kEnforce, "crypto.sign", context_with(scoped({})));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, -32001);
  EXPECT_EQ(refusal->message,
            "Permission denied: method 'crypto.sign' requires a capability token");
  EXPECT_EQ(refusal->data, boost::json::value(boost::json::object{{"method", "crypto.sign"}}));
}

TEST(MethodGate, LogsEachRefusalWithItsReason) {
  IonicTokenClaims expired_out_of_scope = scoped({"storage.*"});
  expired_out_of_scope.exp = now_seconds() - 1;
  CallerContext remote_peer = context_with(std::nullopt, CallerOrigin::Remote);
  remote_peer.peer = PeerCredentials{1000, 4242};
  CallerContext uid_only = context_with(std::nullopt);
  uid_only.peer = PeerCredentials{0, std::nullopt};

  struct Case {
    GateMode mode;
    const char* method;
    CallerContext context;
    std::string line;
  };
  const Case cases[] = {
      {kEnforce, "crypto.sign", context_with(std::nullopt),
       R"(method gate: REJECTED unauthenticated call to protected method method="crypto.sign" )"
       "caller_uid=None caller_pid=None origin=Loopback"},
      {kPermissive, "graph.run", remote_peer,
       "method gate: unauthenticated call to protected method (permissive — allowing) "
       R"(method="graph.run" caller_uid=Some(1000) caller_pid=Some(4242) origin=Remote)"},
      {kEnforce, "x.y", uid_only,
       R"(method gate: REJECTED unauthenticated call to protected method method="x.y" )"
       "caller_uid=Some(0) caller_pid=None origin=Loopback"},
      // Expiry is judged before the scope is looked at.
      {kEnforce, "crypto.sign", context_with(expired_out_of_scope),
       R"(method gate: REJECTED — expired token method="crypto.sign")"},
      {kPermissive, "crypto.sign", context_with(scoped({"storage.*"})),
       R"(method gate: token scope does not cover method (permissive — allowing) )"
       R"(method="crypto.sign")"},
      {kEnforce, "crypto.sign", context_with(with_allowlist(std::vector<std::string>{})),
       R"(method gate: REJECTED — method not in resource envelope allowlist method="crypto.sign")"},
      // The caller's text cannot break the line.
      {kEnforce, "bad\nname", context_with(std::nullopt),
       R"(method gate: REJECTED unauthenticated call to protected method method="bad\nname" )"
       "caller_uid=None caller_pid=None origin=Loopback"},
  };
  for (const auto& c : cases) {
    LogCapture logs{std::string(base::log_targets::kMethodGate)};
    MethodGate::check(c.mode, c.method, c.context);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].message, c.line);
    EXPECT_FALSE(logs.contains("header.payload.signature")) << "the token is never logged";
  }

  LogCapture quiet{std::string(base::log_targets::kMethodGate)};
  MethodGate::check(kEnforce, "health.check", context_with(std::nullopt, CallerOrigin::Remote));
  MethodGate::check(kPermissive, "crypto.sign", context_with(scoped({"*"})));
  EXPECT_TRUE(quiet.lines().empty()) << "allowed calls log nothing";
}

TEST(AuthMethods, ReportTheModeAndTheCaller) {
  IonicTokenClaims expired = scoped({"crypto.*", "graph.run"});
  expired.sub = "agent-7";
  expired.exp = 1;
  expired.resources = ResourceEnvelope{2048, std::numeric_limits<double>::infinity(), std::nullopt,
                                       std::vector<std::string>{"a", "b"}};
  IonicTokenClaims plain = scoped({});
  CallerContext token_unconfirmed = context_with(std::nullopt, CallerOrigin::Remote);
  token_unconfirmed.bearer_token = "a.b.c";
  token_unconfirmed.peer = PeerCredentials{501, 77};
  CallerContext uid_only = context_with(plain, CallerOrigin::Unix);
  uid_only.peer = PeerCredentials{0, std::nullopt};

  EXPECT_EQ(json::to_text(handle_auth_mode(kEnforce)), R"({"mode":"enforced"})");
  EXPECT_EQ(json::to_text(handle_auth_mode(kPermissive)), R"({"mode":"permissive"})");

  struct Case {
    GateMode mode;
    CallerContext context;
    const char* check;
    const char* peer_info;
  };
  const Case cases[] = {
      {kPermissive, context_with(std::nullopt),
       R"({"authenticated":false,"enforcement":"permissive","mode":"permissive","verified":false})",
       R"({"has_token":false,"origin":"Loopback","peer_pid":null,"peer_uid":null})"},
      {kEnforce, token_unconfirmed,
       R"({"authenticated":true,"enforcement":"enforced","mode":"enforced","verified":false})",
       R"({"has_token":true,"origin":"Remote","peer_pid":77,"peer_uid":501})"},
      {kEnforce, context_with(expired),
       R"({"authenticated":true,"enforcement":"enforced","expired":true,"expires_in":0,)"
       R"("has_resource_envelope":true,"mode":"enforced","resource_envelope":{"cpu":null,)"
       R"("mem":2048,"method_allowlist_count":2,"timeout_ms":null},)"
       R"("scope":["crypto.*","graph.run"],"scopes":["crypto.*","graph.run"],)"
       R"("subject":"agent-7","verified":true})",
       R"({"has_token":true,"origin":"Loopback","peer_pid":null,"peer_uid":null})"},
      {kPermissive, uid_only,
       R"({"authenticated":true,"enforcement":"permissive","expired":false,"expires_in":0,)"
       R"("mode":"permissive","scope":[],"scopes":[],"subject":"","verified":true})",
       R"({"has_token":true,"origin":"Unix","peer_pid":null,"peer_uid":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_text(handle_auth_check(c.mode, c.context)), c.check);
    EXPECT_EQ(json::to_text(handle_auth_peer_info(c.context)), c.peer_info);
  }

  // An envelope without limits still reports itself, with every limit null.
  IonicTokenClaims bare_envelope = scoped({"*"});
  bare_envelope.resources = ResourceEnvelope{};
  const auto bare = handle_auth_check(kEnforce, context_with(bare_envelope));
  EXPECT_EQ(json::to_text(bare.at("resource_envelope")),
            R"({"cpu":null,"mem":null,"method_allowlist_count":null,"timeout_ms":null})");

  IonicTokenClaims future = scoped({"*"});
  future.exp = now_seconds() + 3600;
  const auto pending = handle_auth_check(kEnforce, context_with(future));
  EXPECT_FALSE(pending.at("expired").as_bool());
  const auto left = pending.at("expires_in").to_number<std::uint64_t>();
  EXPECT_GT(left, 0u);
  EXPECT_LE(left, 3600u);
}

TEST(GateMode, ReadFromTheEnvironment) {
  EXPECT_EQ(kEnforce.text(), "enforced");
  EXPECT_EQ(kPermissive.text(), "permissive");
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"", false},           {"enforce", true},
      {"ENFORCED", true},    {"Strict", true},      {" enforce", false},
      {"enforcing", false},  {"permissive", false}, {"1", false},
  };
  for (const auto& [value, enforce] : cases) {
    test_env::EnvScope env;
    env.put("HALVEX_AUTH_MODE", value);
    EXPECT_EQ(gate_mode_from_env().enforce, enforce) << value.value_or("<unset>");
  }
}

TEST(CallerContext, KeepsTheOriginAndTheTokenWithoutAVerifier) {
  boost::asio::io_context io;
  const auto bare = test_support::run(
      io, CallerContext::from_bearer_token(std::nullopt, std::filesystem::path("/nonexistent.sock"),
                                           CallerOrigin::Remote, PeerCredentials{7, 8}));
  EXPECT_FALSE(bare.bearer_token);
  EXPECT_FALSE(bare.claims);
  EXPECT_EQ(bare.origin, CallerOrigin::Remote);
  EXPECT_EQ(bare.peer, (PeerCredentials{7, 8}));

  // A token that decodes is still not trusted without the security vantle's word.
  const std::string token = "e30.e30.e30";
  ASSERT_TRUE(IonicTokenClaims::decode(token));
  const auto unverified = test_support::run(
      io, CallerContext::from_bearer_token(token, std::nullopt, CallerOrigin::Loopback));
  EXPECT_EQ(unverified.bearer_token, token);
  EXPECT_FALSE(unverified.claims);
  EXPECT_FALSE(unverified.peer);
  EXPECT_EQ(unverified.origin, CallerOrigin::Loopback);
}

}  // namespace
}  // namespace halvex::core::method_gate
