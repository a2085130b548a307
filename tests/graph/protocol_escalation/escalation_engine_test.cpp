/*
 * Exercises ProtocolEscalationEngine against a LivingGraph whose vantles are small servers on Unix
 * sockets, run on the same io_context as the engine's coroutines. An escalation finds the target's
 * binary-RPC endpoint, from its registration or by asking it, then notifies the source, switches
 * the connection's mode and verifies the socket; the tests stop this path at different steps and
 * read the outcome, the graph, the requests received and the log. The fixture registers the
 * connection a → b, and a test adds the vantles it needs before it escalates or falls back.
 * Cooldowns and the monitoring loop are tested without servers, on engines of their own.
 */
#include "graph/protocol_escalation/escalation_engine.hpp"

#include "base/log_targets.hpp"
#include "graph/protocol_escalation/escalation_rpc.hpp"
#include "support/env_scope.hpp"
#include "support/full_backlog.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::protocol_escalation {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using spdlog::level::debug;
using spdlog::level::warn;

// A vantle on a Unix socket of the test: keeps every request line it is sent (without the
// connection signal) and answers it with its reply line, or never when it has none.
struct FakeVantle {
  std::string socket;
  std::optional<std::string> reply;
  // Shared with the server's handler, which keeps its own reference; the test reads the list here
  // after the engine's call has returned.
  std::shared_ptr<std::vector<std::string>> received = std::make_shared<std::vector<std::string>>();
  // Null when the fake has no reply, in which case no socket file is created for it either.
  std::unique_ptr<test_support::StreamServer> server;
};

class EscalationEngineTest : public ::testing::Test {
 protected:
  // Runs after the member initialisers, so graph_ exists. EXPECT is used because the ASSERT macros
  // return from the function, which a constructor does not allow.
  EscalationEngineTest() { EXPECT_TRUE(graph_->register_connection("a", "b")); }

  // Registers vantle `id` in the graph on a socket of the test, served by a fake answering
  // `reply`; `reply` none leaves nothing listening there.
  FakeVantle& vantle(const std::string& id, std::optional<std::string> reply,
                     std::optional<std::string> tarpc_socket = std::nullopt) {
    // Each fake lives behind its own pointer, so the reference returned here stays valid when a
    // later call makes fakes_ grow. It ends when fakes_ is cleared.
    auto& fake = *fakes_.emplace_back(std::make_unique<FakeVantle>());
    fake.socket = (dir_.path() / (id + ".sock")).string();
    LivingGraphNode node;
    node.id = id;
    node.json_rpc_socket = fake.socket;
    // This one capability is what the engine offers as "services" in its notice when the vantle
    // was registered with a binary-RPC socket.
    node.capabilities = {"crypto.sign"};
    if (tarpc_socket) node.tarpc_socket = *tarpc_socket;
    EXPECT_TRUE(graph_->register_vantle(node));
    // The node is registered by now: the graph knows the vantle, but a connect to its path finds
    // nothing.
    if (!reply) return fake;
    fake.reply = std::move(reply);
    fake.server = test_support::StreamServer::unix_path(
        io_, fake.socket,
        [reply = *fake.reply, received = fake.received](core::ipc::IpcStream& stream,
                                                        std::size_t) -> asio::awaitable<void> {
          std::string bytes;
          std::array<char, 4096> chunk{};
          // A stream may deliver the request in pieces, so reading goes on until a newline has
          // arrived. A read error or an end of stream before that leaves without recording or
          // answering anything.
          while (bytes.find('\n') == std::string::npos) {
            auto got = co_await stream.read_some(asio::buffer(chunk));
            if (!got || *got == 0) co_return;
            bytes.append(chunk.data(), *got);
          }
          // Taken off before the line is cut out, so that `received` holds the bare JSON text and
          // can be compared with an exact string.
          if (bytes.starts_with("\xEC\x01")) bytes.erase(0, 2);
          received->push_back(bytes.substr(0, bytes.find('\n')));
          // A local of the coroutine, so the bytes that the buffer points at stay alive while
          // write_all is suspended.
          const std::string line = reply + "\n";
          const std::array<asio::const_buffer, 1> buffers{asio::buffer(line)};
          co_await stream.write_all(buffers);
        });
    return fake;
  }

  // Drives io_ until the engine's coroutine has finished; the fakes answer on the same io_context
  // meanwhile, so no second thread is needed.
  EscalationOutcome escalate() { return test_support::run(io_, engine_->escalate("a", "b")); }
  EscalationOutcome fallback(std::string from, std::string to, std::string reason) {
    return test_support::run(io_,
                             engine_->fallback(std::move(from), std::move(to), std::move(reason)));
  }

  test_logs::LogCapture logs_{std::string(base::log_targets::kProtocolEscalation)};
  test_support::TempDir dir_;
  asio::io_context io_;
  std::shared_ptr<LivingGraph> graph_ = std::make_shared<LivingGraph>("f1");
  // The engine keeps the graph it was built with. A test that puts a new graph in graph_ must
  // build a new engine as well, or the engine would go on working on the old one.
  std::shared_ptr<const ProtocolEscalationEngine> engine_ =
      std::make_shared<const ProtocolEscalationEngine>(graph_);
  // Declared last and therefore destroyed first, so the servers are gone before the io_context
  // they run on and the directory that holds their sockets.
  std::vector<std::unique_ptr<FakeVantle>> fakes_;
};

// What the target answers to "rpc.tarpc_endpoint" decides the escalation; the source accepts
// every notice.
TEST_F(EscalationEngineTest, TheTargetsEndpointReplyDecidesTheEscalation) {
  struct Case {
    const char* name;
    std::optional<std::string> target_reply;  // none: nothing listens on the target's socket
    bool success;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"available without a socket",
       R"({"jsonrpc":"2.0","result":{"available":true,"services":[]},"id":1})", true,
       "Successfully escalated a → b to tarpc"},
      {"the three values as an array", R"({"jsonrpc":"2.0","result":[true,null,["x"]],"id":1})",
       true, "Successfully escalated a → b to tarpc"},
      {"not available", R"({"jsonrpc":"2.0","result":{"available":false,"services":[]},"id":1})",
       false, "Target vantle does not support tarpc"},
      {"a JSON-RPC error", R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"no"},"id":1})",
       false, "Target vantle does not support tarpc"},
      {"nobody listening", std::nullopt, false, "Target vantle does not support tarpc"},
      {"a line that is no response", "hello", false, "Target vantle does not support tarpc"},
      {"services missing", R"({"jsonrpc":"2.0","result":{"available":true},"id":1})", false,
       "Failed to query tarpc endpoint: Invalid tarpc endpoint response"},
      {"a null result", R"({"jsonrpc":"2.0","result":null,"id":1})", false,
       "Failed to query tarpc endpoint: Invalid JSON-RPC response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Mode and counters live in the graph, so each case needs a fresh one with the pair registered
    // again; otherwise one successful case would leave the next starting in Tarpc mode.
    graph_ = std::make_shared<LivingGraph>("f1");
    engine_ = std::make_shared<const ProtocolEscalationEngine>(graph_);
    ASSERT_TRUE(graph_->register_connection("a", "b"));
    // The servers go first, then their socket files, so that the next case can bind the same
    // paths, and so that "nobody listening" finds no file left by an earlier case.
    fakes_.clear();
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    // The reply carries id 2 because the question to "b" comes first and takes id 1.
    auto& source = vantle("a", R"({"jsonrpc":"2.0","result":{},"id":2})");
    vantle("b", c.target_reply);

    const auto outcome = escalate();
    // A target that cannot be escalated to is still a value, with `success` false and a message;
    // an error result is kept for a connection that is not in the graph.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->success, c.success);
    EXPECT_EQ(outcome->message, c.message);
    EXPECT_EQ(outcome->previous_mode, ProtocolMode::JsonRpc);
    const auto connection = graph_->get_connection("a", "b");
    EXPECT_EQ(connection->mode, c.success ? ProtocolMode::Tarpc : ProtocolMode::JsonRpc);
    // The counter moves only when the mode is really switched, so a failed query leaves it at 0.
    EXPECT_EQ(connection->escalation_attempts, c.success ? 1u : 0u);
    // The source is told only after the target's endpoint is known: a failure at the query ends
    // the escalation before any notice is sent.
    EXPECT_EQ(source.received->size(), c.success ? 1u : 0u);
  }
}

// The target's error object reaches the debug log with its secret-named members screened.
TEST_F(EscalationEngineTest, ATargetsErrorIsLoggedWithoutItsSecrets) {
  vantle("a", R"({"jsonrpc":"2.0","result":{},"id":2})");
  vantle("b", R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"no",)"
              R"("data":{"session_token":"s3cret-value","hint":"x"}},"id":1})");

  const auto outcome = escalate();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->message, "Target vantle does not support tarpc");
  // The logged object has its members in sorted order, at both levels, not in the order in which
  // the target sent them. Only the value of session_token is replaced; the harmless "hint" stays
  // readable.
  EXPECT_TRUE(logs_.has(debug,
                        R"(Vantle b doesn't support tarpc: {"code":-32601,)"
                        R"("data":{"hint":"x","session_token":"[REDACTED]"},"message":"no"})"));
  // Looks through each captured line, since the value could also slip out in a message other than
  // the expected one.
  for (const auto& line : logs_.lines()) {
    EXPECT_EQ(line.message.find("s3cret-value"), std::string::npos) << line.message;
  }
}

TEST_F(EscalationEngineTest, ANoticeCarriesTheEndpointAndAFailedOneChangesNothing) {
  // The target names its binary-RPC socket itself: it is not asked, and the notice offers its
  // capabilities as services.
  const std::string tarpc = (dir_.path() / "b.tarpc.sock").string();
  // "b" is served although it should not be asked, so that a question would show up in
  // target.received instead of merely failing to connect.
  auto& target = vantle("b", R"({"jsonrpc":"2.0","result":{},"id":1})", tarpc);
  auto& source =
      vantle("a", R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"busy"},"id":1})");

  const auto outcome = escalate();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->success);
  EXPECT_EQ(outcome->message,
            "Failed to notify source vantle: Escalation notification failed: busy");
  // The endpoint is reported even though the escalation failed, since it was found before the
  // notice was refused.
  EXPECT_EQ(outcome->tarpc_socket, tarpc);
  EXPECT_TRUE(target.received->empty());
  // Compared as exact text, with members in sorted order. The id is 1 because no question to the
  // target came before the notice.
  EXPECT_EQ(
      *source.received,
      (std::vector<std::string>{R"({"jsonrpc":"2.0","method":"rpc.escalate_to","params":)"
                                R"({"services":["crypto.sign"],"target":"b","tarpc_socket":")" +
                                tarpc + R"("},"id":1})"}));
  EXPECT_EQ(graph_->get_connection("a", "b")->mode, ProtocolMode::JsonRpc);
  EXPECT_EQ(graph_->get_connection("a", "b")->escalation_attempts, 0u);
}

// Neither side of "b" listens: with a registered binary-RPC socket it is not asked, and the
// verification comes after the switch, so a missing socket file leads to a warning and not to a
// failure.
TEST_F(EscalationEngineTest, AnEscalatedConnectionWhoseSocketDoesNotAnswerStillCounts) {
  const std::string tarpc = (dir_.path() / "b.tarpc.sock").string();
  vantle("b", std::nullopt, tarpc);
  vantle("a", R"({"jsonrpc":"2.0","result":{},"id":1})");

  const auto outcome = escalate();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->success);
  EXPECT_EQ(outcome->current_mode, ProtocolMode::Tarpc);
  EXPECT_TRUE(logs_.has(warn,
                        "⚠️ tarpc verification failed (will fall back on first real "
                        "failure): tarpc socket does not exist: " +
                            tarpc));
  // Escalated twice: the second reads Tarpc before and counts another attempt.
  const auto again = escalate();
  EXPECT_EQ(again->previous_mode, ProtocolMode::Tarpc);
  EXPECT_EQ(graph_->get_connection("a", "b")->escalation_attempts, 2u);
}

// A target whose binary-RPC listener has no room holds the check no longer than its bound, which
// counts from before the connect; the escalation stands, as for a socket that is not there.
TEST_F(EscalationEngineTest, AVerificationThatFindsNoRoomEndsAtItsBound) {
  test_env::EnvScope env;
  // Set before the escalation so that the check works with a limit of 200 and the test does not
  // wait for a longer default.
  env.set("HALVEX_TARPC_CALL_LIMIT_MS", "200");
  const std::string tarpc = (dir_.path() / "b.tarpc.sock").string();
  // The socket file exists, so the check gets past the "does not exist" answer of the test above
  // and fails at the connect. Must stay alive until the escalation has returned.
  const test_support::FullBacklog full(tarpc);
  vantle("b", std::nullopt, tarpc);
  vantle("a", R"({"jsonrpc":"2.0","result":{},"id":1})");

  const auto outcome = escalate();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->success);
  EXPECT_TRUE(logs_.has(warn,
                        "⚠️ tarpc verification failed (will fall back on first real "
                        "failure): tarpc connect failed"));
}

// Verified against the socket the target was registered with, not one its reply names.
TEST_F(EscalationEngineTest, ATargetRegisteredWithoutASocketIsVerifiedAgainstNothing) {
  const std::string named = (dir_.path() / "named.tarpc.sock").string();
  vantle("b", R"({"jsonrpc":"2.0","result":{"available":true,"services":[],"socket":")" + named +
                  R"("},"id":1})");
  vantle("a", R"({"jsonrpc":"2.0","result":{},"id":2})");

  const auto outcome = escalate();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->success);
  // The socket named in the reply is still what the outcome reports; only the verification looks
  // at the registration.
  EXPECT_EQ(outcome->tarpc_socket, named);
  EXPECT_TRUE(logs_.has(warn,
                        "⚠️ tarpc verification failed (will fall back on first real "
                        "failure): No tarpc socket for b"));
}

// The notice to the source is best effort: whatever it meets, the connection ends up Degraded with
// one fallback counted, and a failed notice shows only as a warning. A null result is accepted
// here, though the endpoint query treats one as an invalid response.
TEST_F(EscalationEngineTest, FallbackDegradesWhateverTheNoticeGetsAndOnlyAMissingPairRefuses) {
  struct Case {
    const char* name;
    bool source_registered;
    std::optional<std::string> reply;
    std::optional<std::string> warning;
  };
  const std::vector<Case> cases = {
      {"a result", true, R"({"jsonrpc":"2.0","result":null,"id":1})", std::nullopt},
      {"an error", true, R"({"jsonrpc":"2.0","error":{"code":-1,"message":"busy"},"id":1})",
       "Failed to notify source vantle of fallback: Fallback notification failed: busy"},
      // The IPC client refuses an error object whose message is no text.
      {"an unreadable error", true, R"({"jsonrpc":"2.0","error":{"code":-1,"message":5},"id":1})",
       "Failed to notify source vantle of fallback: Failed to parse JSON-RPC response"},
      {"no node", false, std::nullopt,
       "Failed to notify source vantle of fallback: Source vantle not found: a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a warning from an earlier case could satisfy this one, or break the case that
    // expects none.
    logs_.clear();
    fakes_.clear();
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    graph_ = std::make_shared<LivingGraph>("f1");
    engine_ = std::make_shared<const ProtocolEscalationEngine>(graph_);
    ASSERT_TRUE(graph_->register_connection("a", "b"));
    if (c.source_registered) vantle("a", c.reply);
    const auto previous = graph_->get_connection("a", "b")->mode;
    const auto outcome = fallback("a", "b", "");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->previous_mode, previous);
    // Degraded, not JsonRpc, although the message speaks of JSON-RPC: the separate mode tells a
    // connection that fell back from one that was never escalated.
    EXPECT_EQ(outcome->current_mode, ProtocolMode::Degraded);
    EXPECT_EQ(outcome->message, "Fell back to JSON-RPC: ");
    EXPECT_EQ(graph_->get_connection("a", "b")->fallback_count, 1u);
    const auto warned = [&](const std::string& text) { return logs_.has(warn, text); };
    if (c.warning) {
      EXPECT_TRUE(warned(*c.warning));
    } else {
      for (const auto& line : logs_.lines()) {
        EXPECT_EQ(line.message.find("Failed to notify"), std::string::npos) << line.message;
      }
    }
  }
}

// Connections are directed: the fixture registers a → b only, so both calls here ask for a pair
// that does not exist.
TEST_F(EscalationEngineTest, AMissingConnectionIsRefusedWithoutTakingAnId) {
  auto& target = vantle("b", R"({"jsonrpc":"2.0","result":{},"id":1})");
  const auto escalated = test_support::run(io_, engine_->escalate("b", "a"));
  ASSERT_FALSE(escalated);
  EXPECT_EQ(escalated.error().message(), "connection not found: b → a");
  EXPECT_FALSE(fallback("b", "a", "manual"));
  EXPECT_TRUE(target.received->empty());
  // Ids start at 1, so getting 1 now shows that neither refused call drew one from the graph.
  EXPECT_EQ(graph_->next_request_id(), 1u);
}

// A connection is a candidate from 100 requests on, with an average strictly above 500 µs and its
// mode still JsonRpc. Thus 100 requests of 501 µs qualify, 99 of 900 µs do not, and neither do 100
// of exactly 500 µs.
TEST_F(EscalationEngineTest, CandidatesNeedEnoughRequestsAndAnAverageAboveTheThreshold) {
  struct Case {
    const char* name;
    std::uint64_t requests;
    std::uint64_t latency_us;
    std::optional<ProtocolMode> mode;
    bool candidate;
  };
  const std::vector<Case> cases = {
      {"exactly the least count", 100, 501, std::nullopt, true},
      {"one request short", 99, 900, std::nullopt, false},
      {"average equal to the threshold", 100, 500, std::nullopt, false},
      {"escalated already", 100, 900, ProtocolMode::Tarpc, false},
      {"fallen back", 100, 900, ProtocolMode::Degraded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    graph_ = std::make_shared<LivingGraph>("f1");
    engine_ = std::make_shared<const ProtocolEscalationEngine>(graph_);
    ASSERT_TRUE(graph_->register_connection("a", "b"));
    // All requests of a case have the same latency, so the average is that latency itself: 100 ×
    // 501 / 100 = 501.
    for (std::uint64_t i = 0; i < c.requests; ++i)
      graph_->record_request("a", "b", c.latency_us, true);
    // Switching to Tarpc counts as an escalation attempt, which is why that case expects 1 attempt
    // below although the check itself starts none.
    if (c.mode) graph_->set_connection_mode("a", "b", *c.mode);
    logs_.clear();
    test_support::run(io_, engine_->check_escalation_candidates());
    EXPECT_TRUE(
        logs_.has(debug, fmt::format("🔍 Checking {} escalation candidates", c.candidate ? 1 : 0)));
    // Registered nodes stay of unknown health, so even a candidate is passed over quietly.
    EXPECT_EQ(graph_->get_connection("a", "b")->escalation_attempts,
              c.mode == ProtocolMode::Tarpc ? 1u : 0u);
  }
}

// The two engines share a graph but not their pauses: recording on one does not show in the other.
// The pause belongs to the directed pair, so a → b in cooldown leaves b → a free, and a cooldown
// of 0 seconds pauses nothing.
TEST(EscalationCooldownTest, AnErrorPausesTheConnectionForTheCooldown) {
  auto graph = std::make_shared<LivingGraph>("f1");
  const ProtocolEscalationEngine pausing(graph);
  EscalationConfig no_pause;
  no_pause.cooldown_secs = 0;
  const ProtocolEscalationEngine not_pausing(graph, no_pause);
  const auto connection = LivingGraphConnection::make("a", "b");
  const auto other = LivingGraphConnection::make("b", "a");
  EXPECT_FALSE(pausing.is_in_cooldown(connection));
  pausing.record_cooldown(connection);
  not_pausing.record_cooldown(connection);
  EXPECT_TRUE(pausing.is_in_cooldown(connection));
  EXPECT_FALSE(pausing.is_in_cooldown(other));
  EXPECT_FALSE(not_pausing.is_in_cooldown(connection));
}

// The table of pauses holds only connections that are pausing, and at most its bound of them:
// past it the oldest pause gives way, and the engine goes on recording.
TEST(EscalationCooldownTest, ThePausesKeptAreBoundedAndNoneIsKeptWithoutACooldown) {
  auto graph = std::make_shared<LivingGraph>("f1");
  EscalationConfig two;
  two.max_cooldowns = 2;
  const ProtocolEscalationEngine bounded(graph, two);
  const auto first = LivingGraphConnection::make("a", "b");
  const auto second = LivingGraphConnection::make("a", "c");
  const auto third = LivingGraphConnection::make("a", "d");
  // With room for two, the third pause pushes out the first, leaving second and third, second
  // being the older.
  for (const auto* connection : {&first, &second, &third}) bounded.record_cooldown(*connection);
  EXPECT_EQ(bounded.cooldowns(), 2u);
  EXPECT_FALSE(bounded.is_in_cooldown(first));
  EXPECT_TRUE(bounded.is_in_cooldown(second));
  EXPECT_TRUE(bounded.is_in_cooldown(third));
  // Recorded again, a pause counts as the newest.
  bounded.record_cooldown(second);
  // Renewing second made third the oldest, so third now gives way to first. Had the renewal kept
  // second's old place, second would have gone instead.
  bounded.record_cooldown(first);
  EXPECT_TRUE(bounded.is_in_cooldown(second));
  EXPECT_FALSE(bounded.is_in_cooldown(third));
  // By default there is room for as many pauses as kMaxLivingGraphConnections, so up to that many
  // connections can pause without pushing one another out.
  EXPECT_EQ(EscalationConfig{}.max_cooldowns, kMaxLivingGraphConnections);

  EscalationConfig no_pause;
  no_pause.cooldown_secs = 0;
  const ProtocolEscalationEngine not_pausing(graph, no_pause);
  for (const auto* connection : {&first, &second, &third}) not_pausing.record_cooldown(*connection);
  // A pause of no length is not stored at all, so it takes no place in the table.
  EXPECT_EQ(not_pausing.cooldowns(), 0u);
}

// A loop waiting for its next tick ends as soon as the server shuts monitoring down, and no
// loop starts afterwards.
TEST(EscalationMonitoringTest, ShutdownEndsAWaitingLoopAndKeepsNewOnesFromStarting) {
  asio::io_context io;
  auto engine =
      std::make_shared<const ProtocolEscalationEngine>(std::make_shared<LivingGraph>("f1"));
  // The timer lives in the coroutine's frame and so outlasts the wait. Waiting this way hands the
  // io_context back, which lets a loop that was just started run.
  const auto pause = [](std::chrono::milliseconds period) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, period);
    co_await timer.async_wait(asio::use_awaitable);
  };
  bool ended = false;
  // Captures by reference, so this closure and the locals it uses must outlive the coroutine; they
  // do, because run() returns only when the scenario has finished.
  const auto scenario = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    ProtocolEscalationEngine::start_monitoring(engine, executor);
    // The second start on the same engine must not add a loop: after the pause the count is 1.
    ProtocolEscalationEngine::start_monitoring(engine, executor);
    co_await pause(std::chrono::milliseconds(50));
    EXPECT_EQ(engine->monitoring_loops(), 1u);
    engine->shut_down_monitoring();
    // True only if the loop ended within five seconds. Kept in a variable and checked after the
    // run.
    ended = co_await engine->wait_monitoring_ended(std::chrono::seconds(5));
    // stop_monitoring after the shutdown must not open the way again: the start that follows
    // leaves the number of loops at 0.
    engine->stop_monitoring();
    ProtocolEscalationEngine::start_monitoring(engine, executor);
    co_await pause(std::chrono::milliseconds(50));
    EXPECT_EQ(engine->monitoring_loops(), 0u);
  };
  test_support::run(io, scenario());
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace halvex::protocol_escalation
