// Call forwarding against stand-in vantles run as real processes (and, where a test must see the
// requests themselves, a small in-test server).

#include "routing/neural_router/forwarding.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "core/ipc/connection_pool.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "routing/neural_router/router_test_support.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_router {
namespace {

using router_testing::parse;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using spdlog::level::debug;
using spdlog::level::warn;
using test_env::EnvScope;
using test_logs::LogCapture;

constexpr const char* kLogTarget = "halvex_atomic_deploy::neural_router::forwarding";

std::string uri(const std::string& socket) { return "unix://" + socket; }

class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset_secure_channel_settings();
    for (const auto* name : {"IPC_PROTOCOL"}) env.unset(name);
  }

  // A router as the server builds it; IPC_PROTOCOL is read now.
  static std::shared_ptr<NeuralRouter> make_router() {
    return NeuralRouter::create("fam1", learned_routing::RoutingWeightStore::in_memory(),
                                std::nullopt);
  }

  // Starts a stand-in vantle on `socket` that runs until the test ends.
  void start(const std::string& vantle, const std::string& socket,
             std::optional<std::string_view> script, const std::vector<std::string>& args = {}) {
    std::optional<boost::json::value> parsed;
    if (script) parsed = parse(*script);
    children.push_back(test_support::start_standin(vantle, socket, parsed, args));
  }

  ForwardResult to_provider(const NeuralRouter& router, const std::string& socket,
                            std::string method, boost::json::value params = boost::json::object()) {
    return test_support::run(io, forward_by_transport(router, types::UnixSocket{socket},
                                                      std::move(method), std::move(params)));
  }

  ForwardResult pooled(const NeuralRouter& router, const std::string& socket, std::string method,
                       bool kavrel = false, std::chrono::nanoseconds timeout = 10s,
                       boost::json::value params = boost::json::object()) {
    auto relayed = test_support::run(
        io, forward_pooled_jsonrpc(router, types::UnixSocket{socket}, std::move(method),
                                   std::move(params), timeout, kavrel));
    if (!relayed) return std::move(relayed).error();
    return std::move(*relayed).document();
  }

  test_support::TempDir dir;
  EnvScope env;
  asio::io_context io;
  std::vector<test_support::ChildProcess> children;
};

TEST_F(Forwarding, TheProvidersAnswerComesBackOverEveryPath) {
  const std::string socket = dir.file("corlath.sock");
  start("corlath", socket, R"({"methods": {"m": {"echo": true}}})");
  const auto router = make_router();
  const auto params = parse(R"({"key":"k","nested":{"list":[1,2.5,null]}})");

  LogCapture logs(kLogTarget);
  auto direct = to_provider(*router, socket, "m", params);
  ASSERT_TRUE(direct) << direct.error().full();
  EXPECT_EQ(*direct, params);
  EXPECT_TRUE(logs.has(debug, "   → Forwarding via JSON-RPC: m to " + uri(socket)));
  EXPECT_EQ(logs.count(debug, "   ✓ Forwarded successfully in "), 1u);

  for (const bool kavrel : {false, true}) {
    SCOPED_TRACE(kavrel ? "kavrel" : "plain");
    logs.clear();
    auto answer = pooled(*router, socket, "m", kavrel, 2500ms, params);
    ASSERT_TRUE(answer) << answer.error().full();
    EXPECT_EQ(*answer, params);
    EXPECT_TRUE(logs.has(debug, std::string("   → Forwarding via JSON-RPC") +
                                    (kavrel ? "+kavrel" : "") + " (timeout 2500ms): m to " +
                                    uri(socket)));
  }
  // One idle connection of each kind stays in the pool for the next call.
  EXPECT_EQ(router->connection_pool()->idle_count(), 2u);
}

asio::awaitable<void> send_line(core::ipc::IpcStream& stream, std::string line) {
  line.push_back('\n');
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(line)};
  co_await stream.write_all(buffers);
}

// Answers every request of a connection with {"connection": n, "id": the request's id}.
asio::awaitable<void> report_connection(core::ipc::IpcStream& stream, std::size_t connection) {
  for (;;) {
    auto line = co_await core::ipc::read_line(stream);
    if (!line || line->empty()) co_return;
    auto request = json::read(*line);
    if (!request || !request->is_object()) co_return;
    boost::json::object result{{"connection", connection}, {"id", request->at("id")}};
    boost::json::object response{
        {"jsonrpc", "2.0"}, {"result", std::move(result)}, {"id", request->at("id")}};
    co_await send_line(stream, json::to_text(response));
  }
}

TEST_F(Forwarding, PooledCallsReuseOneConnectionAndAlwaysSendIdOne) {
  const std::string socket = dir.file("reporter.sock");
  auto server = test_support::StreamServer::unix_path(io, socket, report_connection);
  const auto router = make_router();
  for (int call = 0; call < 3; ++call) {
    auto answer = pooled(*router, socket, "m");
    ASSERT_TRUE(answer) << answer.error().full();
    EXPECT_EQ(*answer, parse(R"({"connection":0,"id":1})")) << "call " << call;
  }
  EXPECT_EQ(router->connection_pool()->idle_count(), 1u);
}

TEST_F(Forwarding, AProvidersErrorAnswerKeepsItsCodeAndMessage) {
  const std::string socket = dir.file("corlath.sock");
  start("corlath", socket,
        R"({"methods": {"m": {"error": {"code": -32042, "message": "disk full", "data": 7}}}})");
  const auto router = make_router();
  const std::string expected = "JSON-RPC error -32042 from " + uri(socket) + ": disk full";

  LogCapture logs(kLogTarget);
  const ForwardResult answers[] = {to_provider(*router, socket, "m"), pooled(*router, socket, "m")};
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().chain.chain(), std::vector<std::string>{expected});
    ASSERT_TRUE(answer.error().provider_error);
    EXPECT_EQ(answer.error().provider_error->code, -32042);
    EXPECT_EQ(answer.error().provider_error->message, "disk full");
    EXPECT_EQ(answer.error().provider_error->vantle, uri(socket));
  }
  // The pooled path counts an error answer as forwarded; the direct one does not.
  EXPECT_EQ(logs.count(debug, "   ✓ Forwarded successfully in "), 1u);
}

TEST_F(Forwarding, AnswerWithoutResultIsAnError) {
  const std::string socket = dir.file("corlath.sock");
  start("corlath", socket, R"({"methods": {"m": {"result": null}}})");
  const auto router = make_router();

  auto direct = to_provider(*router, socket, "m");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().full(), "Failed to forward m to " + uri(socket) +
                                       ": missing result in response from " + uri(socket));
  EXPECT_FALSE(direct.error().provider_error);

  auto answer = pooled(*router, socket, "m");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().full(), "Empty JSON-RPC response from " + uri(socket));
}

TEST_F(Forwarding, UnreachableProviderFailsNamingMethodAndEndpoint) {
  const std::string dead = dir.file("dead.sock");
  test_support::make_dead_socket(dead);
  const std::string missing = dir.file("missing.sock");
  const auto router = make_router();
  for (const auto& socket : {dead, missing}) {
    SCOPED_TRACE(socket);
    auto direct = to_provider(*router, socket, "storage.get");
    ASSERT_FALSE(direct);
    const auto chain = direct.error().chain.chain();
    ASSERT_GE(chain.size(), 2u) << direct.error().full();
    EXPECT_EQ(chain[0], "Failed to forward storage.get to " + uri(socket));
    EXPECT_EQ(chain[1], "connection failed to " + uri(socket));

    auto answer = pooled(*router, socket, "storage.get", false, 1500ms);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(),
              "Failed to forward storage.get to " + uri(socket) + " (timeout 1500ms)");
    EXPECT_GE(answer.error().chain.chain().size(), 2u);
  }
}

// Params with text that is not UTF-8 would make a request line no provider can read: the pooled
// forward sends nothing, not even a connection, and fails in its own words above the reason.
TEST_F(Forwarding, APooledForwardOfTextThatIsNotUtf8SendsNothing) {
  const std::string socket = dir.file("reporter.sock");
  auto server = test_support::StreamServer::unix_path(io, socket, report_connection);
  const auto router = make_router();
  boost::json::object params{{"key", boost::json::string("\xff\xfe")}};
  auto answer = pooled(*router, socket, "storage.get", false, 1500ms, params);
  ASSERT_FALSE(answer);
  const auto chain = answer.error().chain.chain();
  ASSERT_EQ(chain.size(), 2u) << answer.error().full();
  EXPECT_EQ(chain[0], "Failed to forward storage.get to " + uri(socket) + " (timeout 1500ms)");
  EXPECT_NE(chain[1].find("the request holds text that is not valid UTF-8"), std::string::npos)
      << chain[1];
  EXPECT_EQ(server->accepted(), 0u);
  EXPECT_EQ(router->connection_pool()->idle_count(), 0u);
}

TEST_F(Forwarding, SilentProviderRunsIntoTheTimeLimit) {
  const std::string socket = dir.file("corlath.sock");
  start("corlath", socket, R"({"methods": {"m": {"result": 1, "delay_ms": 20000}}})");
  const auto router = make_router();
  const types::TransportEndpoint endpoint = types::UnixSocket{socket};

  // The router's own limit, as the server builds it, shows in the message.
  EXPECT_EQ(forward_timeout_error(endpoint, *router, "m").full(),
            "Forward to " + uri(socket) + " timed out after 15000ms (method: m)");

  router->set_request_timeout_for_testing(300ms);
  auto direct =
      test_support::run(io, forward_by_transport(*router, endpoint, "m", boost::json::object()));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().full(),
            "Forward to " + uri(socket) + " timed out after 300ms (method: m)");

  auto answer = pooled(*router, socket, "m", false, 300ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().full(), "Request to " + uri(socket) + " timed out after 300ms");
  // The abandoned call took its connection with it.
  EXPECT_EQ(router->connection_pool()->idle_count(), 0u);
}

struct ChannelCase {
  const char* label;
  const char* socket_name;
  std::optional<std::string> family_id;
  bool security_vantle;
  std::optional<std::string> enforce;
  const char* expected_line;  // the one secure-channel line logged, if any
  bool answered;
};

TEST_F(Forwarding, SecureChannelDecisionForPlainProviders) {
  // Providers that speak only plain JSON-RPC; the security vantle's socket exists but is dead, so
  // no case here may get as far as a handshake.
  const char* script = R"({"methods": {"m": {"result": {"ok": true}}}})";
  start("corlath", dir.file("corlath.sock"), script);
  start("corlath", dir.file("corlath-fam1.sock"), script);
  const std::string security = dir.file("ferrox.sock");
  test_support::make_dead_socket(security);
  const std::string empty_dir = dir.file("empty");
  std::filesystem::create_directory(empty_dir);
  const auto router = make_router();

  const std::string family_socket = dir.file("corlath-fam1.sock");
  const ChannelCase cases[] = {
      {"no '-' before .sock: never secure", "corlath.sock", "fam1", true, std::nullopt, nullptr,
       true},
      {"no family id", "corlath-fam1.sock", std::nullopt, true, std::nullopt,
       "   🔓 Development mode — skipping ZRQN for ", true},
      {"family id default", "corlath-fam1.sock", "default", true, std::nullopt,
       "   🔓 Development mode — skipping ZRQN for ", true},
      {"no security vantle, not enforced", "corlath-fam1.sock", "fam1", false, "false",
       "   ⚠️ ZRQN: security provider unavailable, proceeding without handshake to ", true},
      {"no security vantle, enforced", "corlath-fam1.sock", "fam1", false, std::nullopt,
       "   ⚠️ ZRQN enforced but security provider unavailable for family-scoped socket: ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EnvScope local;
    local.put("FAMILY_ID", c.family_id);
    local.put("HALVEX_ZRQN_ENFORCE", c.enforce);
    local.set("HALVEX_SECURITY_SOCKET", c.security_vantle ? security : dir.file("absent.sock"));
    local.set("HALVEX_SOCKET_DIR", empty_dir);

    LogCapture logs(kLogTarget);
    const std::string socket = dir.file(c.socket_name);
    auto answer = to_provider(*router, socket, "m");
    EXPECT_EQ(logs.count(debug, "   🔒 ZRQN: performing client handshake for "), 0u);
    if (c.expected_line != nullptr) {
      const auto level = c.answered ? debug : warn;
      EXPECT_TRUE(logs.has(level, c.expected_line + socket));
    }
    if (c.answered) {
      ASSERT_TRUE(answer) << answer.error().full();
      EXPECT_EQ(*answer, parse(R"({"ok":true})"));
    } else {
      // Nothing was sent: the error is the warning itself, not a failed call.
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().full(), c.expected_line + socket);
    }
  }
}

struct SecureCase {
  const char* label;
  const char* socket_name;
  const char* method;
  std::optional<std::string> enforce;
  const char* answer;  // the result's JSON, or null when the forward fails
  const char* error_prefix;
  bool falls_back;
};

TEST_F(Forwarding, PlainRetryOnlyWhenNotEnforcedAndTheRequestNeverLeft) {
  env.set("FAMILY_ID", "fam1");
  const std::string security = dir.file("ferrox.sock");
  env.set("HALVEX_SECURITY_SOCKET", security);
  start("ferrox", security, std::nullopt);
  const std::string methods =
      R"("methods": {"ok": {"result": {"v": 1}},
                     "bad": {"error": {"code": -32000, "message": "boom"}}})";
  const std::string zrqn_provider = dir.file("good-fam1.sock");
  const std::string refusing = dir.file("refusing-fam1.sock");
  start("corlath", zrqn_provider, "{" + methods + "}", {"--zrqn"});
  start("corlath", refusing, "{" + methods + R"(, "zrqn": {"reject": "not_in_family"}})",
        {"--zrqn"});
  const auto router = make_router();

  const SecureCase cases[] = {
      {"secure answer", "good-fam1.sock", "ok", std::nullopt, R"({"v":1})", nullptr, false},
      {"secure error answer is final even when not enforced", "good-fam1.sock", "bad", "0", nullptr,
       "JSON-RPC error -32000 from ", false},
      {"refused handshake, not enforced: plain retry", "refusing-fam1.sock", "ok", "0",
       R"({"v":1})", nullptr, true},
      {"refused handshake, enforced: no retry", "refusing-fam1.sock", "ok", std::nullopt, nullptr,
       "Failed to forward ok to ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EnvScope local;
    local.put("HALVEX_ZRQN_ENFORCE", c.enforce);
    const std::string socket = dir.file(c.socket_name);

    LogCapture logs(kLogTarget);
    auto answer = to_provider(*router, socket, c.method);
    EXPECT_TRUE(logs.has(debug, "   🔒 ZRQN: performing client handshake for " + socket));
    EXPECT_EQ(logs.count(warn, "   ⚠️ ZRQN handshake failed for " + socket +
                                   ", falling back to raw JSON-RPC: "),
              c.falls_back ? 1u : 0u);
    if (c.answer != nullptr) {
      ASSERT_TRUE(answer) << answer.error().full();
      EXPECT_EQ(*answer, parse(c.answer));
      EXPECT_EQ(logs.count(debug, "   ✓ Forwarded (ZRQN) in "), c.falls_back ? 0u : 1u);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(),
                c.error_prefix + uri(socket) + (c.method == std::string("bad") ? ": boom" : ""));
    }
  }
}

TEST_F(Forwarding, OnlyTheExactTarpcSettingTriesTheBinaryRpcFirst) {
  const std::string socket = dir.file("corlath.sock");
  start("corlath", socket, R"({"methods": {"m": {"result": 5}}})");
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"tarpc", true}, {"Tarpc", false}, {"prefer-tarpc", false}, {std::nullopt, false}};
  for (const auto& [protocol, tried] : cases) {
    SCOPED_TRACE(protocol.value_or("<unset>"));
    EnvScope local;
    local.put("IPC_PROTOCOL", protocol);
    const auto router = make_router();
    LogCapture logs(kLogTarget);
    auto answer = to_provider(*router, socket, "m");
    ASSERT_TRUE(answer) << answer.error().full();
    EXPECT_EQ(*answer, boost::json::value(5));
    EXPECT_EQ(logs.count(debug, "tarpc forwarding failed for " + uri(socket) +
                                    ", falling back to JSON-RPC: "),
              tried ? 1u : 0u);
  }
}

}  // namespace
}  // namespace halvex::neural_router
