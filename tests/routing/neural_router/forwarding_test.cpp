// Call forwarding against stand-in vantles run as real processes (and, where a test must see the
// requests themselves, a small in-test server).

#include "routing/neural_router/forwarding.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "core/ipc/connection_pool.hpp"
#include "core/ipc/listener.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "routing/neural_router/router_test_support.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/socket_group.hpp"
#include "support/standin_process.hpp"
#include "support/stranger_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"
#include "vantle_sdk/wire.hpp"

#include "base/asio/event_loops.hpp"
#include "support/run_on.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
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

  // What a forward to `socket` fails with on both paths: the forward's own words, and after them
  // `reason` when there is one.
  void expect_forward_failure(const std::string& socket, const std::string& reason) {
    SCOPED_TRACE(socket);
    const std::string why = reason.empty() ? "" : ": " + reason;
    const auto router = make_router();
    auto direct = to_provider(*router, socket, "storage.get");
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message(), "Failed to forward storage.get to " + uri(socket) + why);
    auto answer = pooled(*router, socket, "storage.get", false, 1500ms);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(),
              "Failed to forward storage.get to " + uri(socket) + " (timeout 1500ms)" + why);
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

// A provider refused for who listens there, here this very process at a link to one of its own
// sockets, is named with the reason after the forward's own words, so that the caller is told
// why; a connect that failed otherwise keeps the words alone.
TEST_F(Forwarding, ALinkToThisProcesssOwnSocketIsNamedInTheForwardsWords) {
  const std::filesystem::path own = dir.path() / "gate.sock";
  auto listener = test_support::run(io, core::ipc::IpcListener::bind(own));
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string link = dir.file("link.sock");
  std::filesystem::create_symlink(own, link);
  const std::string dead = dir.file("dead.sock");
  test_support::make_dead_socket(dead);
  expect_forward_failure(link, fmt::format("socket {} is this gate's own socket {}, not a vantle",
                                           link, own.string()));
  expect_forward_failure(dead, "");
  expect_forward_failure(dir.file("missing.sock"), "");
}

// The same for another user's listener in a socket directory the socket group shares.
TEST_F(Forwarding, AnotherUsersListenerIsNamedInTheForwardsWords) {
  if (auto reason = test_support::StrangerListener::unavailable_reason()) GTEST_SKIP() << *reason;
  const std::filesystem::path shared = dir.path() / "shared";
  const auto group = test_support::shared_socket_dir(dir.path(), shared);
  ASSERT_TRUE(group);
  const std::string path = (shared / "stranger.sock").string();
  auto stranger = test_support::StrangerListener::unix_path(path, R"({"result":1})", *group);
  ASSERT_TRUE(stranger.listening());
  expect_forward_failure(path,
                         fmt::format("socket {} is served by uid 65534, not this user", path));
  EXPECT_EQ(stranger.received(), "");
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

// Counts the request lines of a connection and answers each with the result "plain".
asio::awaitable<void> answer_plain(core::ipc::IpcStream& stream, std::size_t& lines) {
  for (;;) {
    auto line = co_await core::ipc::read_line(stream);
    if (!line || line->empty()) co_return;
    ++lines;
    auto request = json::read(*line);
    if (!request || !request->is_object()) co_return;
    boost::json::object response{
        {"jsonrpc", "2.0"}, {"result", "plain"}, {"id", request->at("id")}};
    co_await send_line(stream, json::to_text(response));
  }
}

// With the binary RPC asked for, the call goes over JSON-RPC only when the binary-RPC attempt
// failed before a byte of its request reached the vantle. A vantle that read the whole frame and
// closed without a reply may have acted on it: the forward fails with that attempt's error.
TEST_F(Forwarding, BinaryRpcFallsBackOnlyWhenNothingOfTheRequestWasSent) {
  enum class Peer { ReadsAFrameAndCloses, Refuses, Absent };
  struct Case {
    const char* name;
    Peer peer;
    const char* params;
    bool falls_back;
  };
  const char* registration = R"({"name":"v","endpoint":"unix:///tmp/v.sock","capabilities":["c"],)"
                             R"("protocols":["jsonrpc"],"family_id":"fam1"})";
  const Case cases[] = {
      {"read", Peer::ReadsAFrameAndCloses, registration, false},
      {"refused", Peer::Refuses, registration, true},
      {"absent", Peer::Absent, registration, true},
      // Params the binary RPC cannot carry: the connection is made, nothing is written on it.
      {"uncarried", Peer::ReadsAFrameAndCloses, R"({"name":5})", true},
  };
  EnvScope local;
  local.set("IPC_PROTOCOL", "tarpc");
  const auto router = make_router();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string socket = dir.file(std::string(c.name) + ".sock");
    const std::string binary_socket = dir.file(std::string(c.name) + ".tarpc.sock");
    std::size_t frames = 0;
    std::size_t lines = 0;
    std::unique_ptr<test_support::StreamServer> binary_side;
    if (c.peer == Peer::ReadsAFrameAndCloses) {
      binary_side = test_support::StreamServer::unix_path(
          io, binary_socket,
          [&frames](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
            vantle_sdk::FrameReader reader;
            auto frame = co_await reader.next(stream);
            if (frame && *frame) ++frames;
          });
    } else if (c.peer == Peer::Refuses) {
      test_support::make_dead_socket(binary_socket);
    }
    auto plain_side = test_support::StreamServer::unix_path(
        io, socket, [&lines](core::ipc::IpcStream& stream, std::size_t) {
          return answer_plain(stream, lines);
        });

    auto answer = to_provider(*router, socket, "discovery.register", parse(c.params));
    EXPECT_EQ(lines, c.falls_back ? 1u : 0u);
    if (c.falls_back) {
      ASSERT_TRUE(answer) << answer.error().full();
      EXPECT_EQ(*answer, boost::json::value("plain"));
      EXPECT_EQ(frames, 0u);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().full(), "Failed to forward discovery.register to " + uri(socket) +
                                           ": tarpc register failed: the connection closed "
                                           "before the reply");
      EXPECT_EQ(frames, 1u);
    }
  }
}

// Where a test's forwards run: on the test's own io_context, where a forward's deadline has a
// timer of its own, or on a loop of the runtime, where the loop's watchdog keeps it.
enum class RunsOn { OwnContext, RuntimeLoop };

// Runs `make(router)` where `where` says, with a router made for it, and answers its result.
template <class T, class Make>
T run_forwards(RunsOn where, asio::io_context& io, Make make) {
  std::optional<base::EventLoops> loops;
  if (where == RunsOn::RuntimeLoop) loops.emplace(1);
  // Made once the runtime is there, so that its pool keeps connections per loop of it.
  const auto router =
      NeuralRouter::create("fam1", learned_routing::RoutingWeightStore::in_memory(), std::nullopt);
  if (where == RunsOn::OwnContext) return test_support::run(io, make(*router));
  auto result = test_support::run_on(loops->at(0).get_executor(), make(*router), 60s);
  if (!result) throw std::logic_error("the forwards on the loop did not finish");
  return std::move(*result);
}

// The io_context the running coroutine's executor belongs to, where a test server runs beside it.
asio::awaitable<asio::io_context*> this_context() {
  const auto executor = co_await asio::this_coro::executor;
  co_return &static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

std::string shown(RelayResult relayed) {
  if (!relayed) return relayed.error().full();
  return json::to_text(std::move(*relayed).document());
}

// Holds back its answer to "late" until the next request on the same connection, and answers
// every other request at once with {"own": its params}: a call that took a connection on which a
// late answer was on its way would read that answer ("late") instead of its own. `on_late` runs
// when a "late" request has come.
asio::awaitable<void> answer_late(core::ipc::IpcStream& stream, std::function<void()> on_late) {
  bool held = false;
  for (;;) {
    auto line = co_await core::ipc::read_line(stream);
    if (!line || line->empty()) co_return;
    auto request = json::read(*line);
    if (!request || !request->is_object()) co_return;
    if (request->at("method") == "late") {
      held = true;
      if (on_late) on_late();
      continue;
    }
    if (held) {
      // g++12 temps
      std::string late = R"({"jsonrpc":"2.0","result":"late","id":1})";
      co_await send_line(stream, std::move(late));
      held = false;
    }
    boost::json::object result{{"own", request->at("params")}};
    boost::json::object response{
        {"jsonrpc", "2.0"}, {"result", std::move(result)}, {"id", request->at("id")}};
    std::string own = json::to_text(response);  // g++12 temps
    co_await send_line(stream, std::move(own));
  }
}

asio::awaitable<void> answer_at_once(core::ipc::IpcStream& stream, std::size_t) {
  return answer_late(stream, nullptr);
}

asio::awaitable<RelayResult> forward_after(const NeuralRouter& router, std::string socket,
                                           std::string method, int n,
                                           std::chrono::nanoseconds timeout) {
  const boost::json::value params = boost::json::object{{"n", n}};
  // g++12 temps
  types::TransportEndpoint endpoint = types::UnixSocket{std::move(socket)};
  auto forwarding = forward_pooled_jsonrpc(router, std::move(endpoint), std::move(method), params,
                                           timeout, false);
  co_return co_await std::move(forwarding);
}

// One forward of `method` with {"n": n} as its params, what it answered shown.
asio::awaitable<std::string> shown_forward(const NeuralRouter& router, const std::string& socket,
                                           const char* method, int n,
                                           std::chrono::nanoseconds timeout) {
  // g++12 temps
  auto forwarding = forward_after(router, socket, method, n, timeout);
  co_return shown(co_await std::move(forwarding));
}

// A call whose answer comes too late, on an idle connection (`warm`) or a fresh one, then the
// next call: what each answered, and the idle connections between them.
asio::awaitable<std::vector<std::string>> late_then_next(const NeuralRouter& router,
                                                         std::string socket, bool warm) {
  asio::io_context* context = co_await this_context();
  auto server = test_support::StreamServer::unix_path(*context, socket, answer_at_once);
  std::vector<std::string> seen;
  if (warm) seen.push_back(co_await shown_forward(router, socket, "m", 0, 1h));
  seen.push_back(co_await shown_forward(router, socket, "late", 1, 50ms));
  seen.push_back(std::to_string(router.connection_pool()->idle_count()));
  seen.push_back(co_await shown_forward(router, socket, "m", 2, 1h));
  co_return seen;
}

TEST_F(Forwarding, AnAnswerAfterTheDeadlineIsReadByNoOne) {
  for (const RunsOn where : {RunsOn::OwnContext, RunsOn::RuntimeLoop}) {
    for (const bool warm : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (where == RunsOn::OwnContext ? "own context" : "loop")
                                        << (warm ? ", idle connection" : ", fresh connection"));
      const std::string socket =
          dir.file(std::string(where == RunsOn::OwnContext ? "own" : "loop") +
                   (warm ? "-warm.sock" : "-cold.sock"));
      auto seen = run_forwards<std::vector<std::string>>(
          where, io,
          [&](const NeuralRouter& router) { return late_then_next(router, socket, warm); });
      std::vector<std::string> expected;
      if (warm) expected.push_back(R"({"own":{"n":0}})");
      expected.push_back("Request to " + uri(socket) + " timed out after 50ms");
      // The connection cut off at the deadline was closed, not put back.
      expected.push_back("0");
      expected.push_back(R"({"own":{"n":2}})");
      EXPECT_EQ(seen, expected);
    }
  }
}

// Forwards started side by side on one loop, with deadlines of every length, the longer ones
// first: each late one ends at its own deadline, with its own limit in its text, and each one
// whose answer comes at once gets that answer.
asio::awaitable<std::vector<std::string>> side_by_side(const NeuralRouter& router,
                                                       std::string socket) {
  const auto executor = co_await asio::this_coro::executor;
  asio::io_context* context = co_await this_context();
  auto server = test_support::StreamServer::unix_path(*context, socket, answer_at_once);
  const std::vector<std::pair<std::string, std::chrono::milliseconds>> calls = {
      {"late", 120ms}, {"m", 1h},      {"late", 30ms}, {"late", 1ms},
      {"m", 1h},       {"late", 60ms}, {"late", 5ms},  {"m", 2h}};
  std::vector<std::string> seen(calls.size());
  std::size_t left = calls.size();
  asio::steady_timer all_ended(executor, 60s);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    asio::co_spawn(
        executor,
        forward_after(router, socket, calls[i].first, static_cast<int>(i), calls[i].second),
        [&, i](std::exception_ptr thrown, RelayResult relayed) {
          seen[i] = thrown ? "thrown" : shown(std::move(relayed));
          if (--left == 0) all_ended.cancel();
        });
  }
  co_await all_ended.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return seen;
}

TEST_F(Forwarding, ForwardsSideBySideEachEndAtTheirOwnDeadline) {
  for (const RunsOn where : {RunsOn::OwnContext, RunsOn::RuntimeLoop}) {
    SCOPED_TRACE(where == RunsOn::OwnContext ? "own context" : "loop");
    const std::string socket =
        dir.file(where == RunsOn::OwnContext ? "own-many.sock" : "loop-many.sock");
    auto seen = run_forwards<std::vector<std::string>>(
        where, io, [&](const NeuralRouter& router) { return side_by_side(router, socket); });
    const auto late = [&](const char* ms) {
      return "Request to " + uri(socket) + " timed out after " + ms + "ms";
    };
    EXPECT_EQ(seen, (std::vector<std::string>{late("120"), R"({"own":{"n":1}})", late("30"),
                                              late("1"), R"({"own":{"n":4}})", late("60"),
                                              late("5"), R"({"own":{"n":7}})"}));
  }
}

// A caller that goes away while the provider holds its answer: the forward ends at once, in the
// words of a failed forward rather than a timed-out one, and its connection is closed.
asio::awaitable<std::vector<std::string>> caller_goes_mid_forward(const NeuralRouter& router,
                                                                  std::string socket) {
  const auto executor = co_await asio::this_coro::executor;
  asio::cancellation_signal caller_gone;
  asio::io_context* context = co_await this_context();
  const test_support::ConnectionHandler handler = [&](core::ipc::IpcStream& stream, std::size_t) {
    return answer_late(stream, [&] { caller_gone.emit(asio::cancellation_type::terminal); });
  };
  auto server = test_support::StreamServer::unix_path(*context, socket, handler);
  std::string outcome = "unfinished";
  asio::steady_timer ended(executor, 60s);
  asio::co_spawn(executor, forward_after(router, socket, "late", 0, 1h),
                 asio::bind_cancellation_slot(
                     caller_gone.slot(), [&](std::exception_ptr thrown, RelayResult relayed) {
                       outcome = thrown ? "thrown" : shown(std::move(relayed));
                       ended.cancel();
                     }));
  co_await ended.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::vector<std::string>{outcome.substr(0, outcome.find(')') + 1),
                                     std::to_string(router.connection_pool()->idle_count())};
}

TEST_F(Forwarding, ACallerThatGoesMidForwardEndsItAtOnce) {
  for (const RunsOn where : {RunsOn::OwnContext, RunsOn::RuntimeLoop}) {
    SCOPED_TRACE(where == RunsOn::OwnContext ? "own context" : "loop");
    const std::string socket =
        dir.file(where == RunsOn::OwnContext ? "own-gone.sock" : "loop-gone.sock");
    auto seen = run_forwards<std::vector<std::string>>(where, io, [&](const NeuralRouter& router) {
      return caller_goes_mid_forward(router, socket);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "Failed to forward late to " + uri(socket) + " (timeout 3600000ms)", "0"}));
  }
}

}  // namespace
}  // namespace halvex::neural_router
