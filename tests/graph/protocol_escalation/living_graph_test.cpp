/*
 * Tests LivingGraph, the in-memory record of vantles and of the directed connections between them.
 * A pair has to be registered before requests or mode changes count for it; each request then
 * updates counters, a smoothed median and percentiles over a window of recent latencies, and mode
 * changes keep their own counters. The tests read all this back through get_connection, get_node
 * and the two listing calls. Further groups cover recording from several threads, the binary-RPC
 * question asked through the LivingGraphLink interface, the limits by count and by bytes, and the
 * refusal of this process's own listeners.
 */
#include "graph/protocol_escalation/living_graph.hpp"

#include "base/log_targets.hpp"
#include "core/ipc/listener.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvex::protocol_escalation {
namespace {

// A node with only a JSON-RPC socket and one capability; mode, health and the binary-RPC socket
// keep their defaults, which the tests on replacement rely on.
LivingGraphNode node_named(std::string id) {
  LivingGraphNode node;
  // Built before the next statement moves `id` away; in the other order the path would be made
  // from a moved-from string.
  node.json_rpc_socket = "/run/vellix/" + id + "-f1.sock";
  node.id = std::move(id);
  node.capabilities = {"crypto.sign"};
  return node;
}

class LivingGraphTest : public ::testing::Test {
 protected:
  test_logs::LogCapture logs_{std::string(base::log_targets::kLivingGraph)};
  LivingGraph graph_{"f1"};
};

TEST_F(LivingGraphTest, ThreeRequestsGiveTheirCountsAverageSmoothedMedianAndPercentiles) {
  ASSERT_TRUE(graph_.register_connection("neural-api", "ferrox"));

  std::vector<std::uint64_t> smoothed_after_each;
  for (const std::uint64_t latency : {1000u, 2000u, 500u}) {
    graph_.record_request("neural-api", "ferrox", latency, true);
    // Read after each request, because the smoothed value depends on the order of the latencies
    // and the final figure alone would not show each step.
    smoothed_after_each.push_back(graph_.get_connection("neural-api", "ferrox")->p50_latency_us);
  }

  const auto connection = graph_.get_connection("neural-api", "ferrox");
  ASSERT_TRUE(connection);
  // Each step keeps nine tenths of the old value and adds a tenth of the new latency, starting
  // from 0: 100, then 90 + 200 = 290, then 261 + 50 = 311. It follows recent requests and is not
  // the true median, which would be 1000 here.
  EXPECT_EQ(smoothed_after_each, (std::vector<std::uint64_t>{100, 290, 311}));
  EXPECT_EQ(connection->request_count, 3u);
  EXPECT_EQ(connection->error_count, 0u);
  EXPECT_EQ(connection->total_latency_us, 3500u);
  EXPECT_DOUBLE_EQ(connection->avg_latency_us, 3500.0 / 3.0);
  EXPECT_EQ(connection->max_latency_us, 2000u);
  // Of three latencies, the 95th and 99th percentiles are both the largest.
  EXPECT_EQ(connection->p95_latency_us, 2000u);
  EXPECT_EQ(connection->p99_latency_us, 2000u);
  EXPECT_TRUE(logs_.has(spdlog::level::debug,
                        "📊 Connection neural-api → ferrox request: 500μs, success=true, total=3"));
}

struct Recorded {
  std::uint64_t latency_us;
  bool success;
};

// `count` requests of one latency.
std::vector<Recorded> repeated(std::size_t count, std::uint64_t latency_us, bool success = true) {
  return std::vector<Recorded>(count, Recorded{latency_us, success});
}

// One sequence of requests and the connection's figures after it. All latencies are in
// microseconds, and failed requests are part of them.
struct MetricsCase {
  const char* label;
  std::vector<Recorded> requests;
  std::uint64_t request_count;
  std::uint64_t error_count;
  std::uint64_t total_latency_us;
  double avg_latency_us;
  std::uint64_t p50_latency_us;
  std::uint64_t p95_latency_us;
  std::uint64_t p99_latency_us;
  std::uint64_t max_latency_us;
};

// For three failed requests of 50 the smoothed value goes 5, then 4.5 + 5 cut to 9, then 8.1 + 5
// cut to 13. For 400 requests of the largest latency the total wraps modulo 2^64: 400 × (2^64 − 1)
// leaves 2^64 − 400, which is kMax − 399, and the average is taken from that wrapped total.
TEST_F(LivingGraphTest, MetricsAfterEachSequenceOfRequests) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Recorded> mixed = {{100, true}, {100, true}, {300, false}, {20, true}};
  const std::vector<Recorded> one = {{100, true}};
  const MetricsCase cases[] = {
      {"never used", {}, 0, 0, 0, 0.0, 0, 0, 0, 0},
      // Smoothed after each: 10, 19, 47, 44. Nearest rank of 4 latencies: the largest, for both.
      {"mixed", mixed, 4, 1, 520, 130.0, 44, 300, 300, 300},
      {"one request: the smoothed value starts at 0", one, 1, 0, 100, 100.0, 10, 100, 100, 100},
      {"1 µs", {{1, true}}, 1, 0, 1, 1.0, 0, 1, 1, 1},
      {"every request failed", repeated(3, 50, false), 3, 3, 150, 50.0, 13, 50, 50, 50},
      // The smoothed value, in doubles, settles just below 2^64 and converts without leaving
      // the range; the total wraps.
      {"largest latency", repeated(400, kMax), 400, 0, kMax - 399,
       static_cast<double>(kMax - 399) / 400.0, 18446744073709541376u, kMax, kMax, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new graph for each case, in place of the fixture's, so that counters, smoothed value and
    // latency window start empty.
    LivingGraph graph("f1");
    ASSERT_TRUE(graph.register_connection("neural-api", "ferrox"));
    for (const auto& request : c.requests) {
      graph.record_request("neural-api", "ferrox", request.latency_us, request.success);
    }
    const auto connection = graph.get_connection("neural-api", "ferrox");
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->request_count, c.request_count);
    EXPECT_EQ(connection->error_count, c.error_count);
    EXPECT_EQ(connection->total_latency_us, c.total_latency_us);
    EXPECT_DOUBLE_EQ(connection->avg_latency_us, c.avg_latency_us);
    EXPECT_EQ(connection->p50_latency_us, c.p50_latency_us);
    EXPECT_EQ(connection->p95_latency_us, c.p95_latency_us);
    EXPECT_EQ(connection->p99_latency_us, c.p99_latency_us);
    EXPECT_EQ(connection->max_latency_us, c.max_latency_us);
    EXPECT_EQ(connection->mode, ProtocolMode::JsonRpc);
  }
}

// Four threads record on one pair while they also switch its mode and record on a pair that was
// never registered. The final figures are exact sums, so a single lost update would change them.
TEST(LivingGraphRecording, ConcurrentRecordsAreNeitherLostNorLeakIntoOtherPairs) {
  LivingGraph graph("f1");
  ASSERT_TRUE(graph.register_connection("neural-api", "ferrox"));
  ASSERT_TRUE(graph.register_connection("neural-api", "corlath"));
  constexpr std::uint64_t kPerThread = 2'000;
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run; the
    // graph is shared on purpose.
    threads.emplace_back([&graph, t] {
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        graph.record_request("neural-api", "ferrox", t + 1, true);
        graph.record_request("neural-api", "unregistered", 5, true);
        // True for i = 0, 100, ..., 1900, so 20 times in each thread and 80 in all, which is 4 ×
        // 2000 / 100 below.
        if (i % 100 == 0) graph.set_connection_mode("neural-api", "ferrox", ProtocolMode::Tarpc);
      }
    });
  }
  // Joined before anything is read, so the sums below see all the records.
  for (auto& thread : threads) thread.join();

  const auto ferrox = graph.get_connection("neural-api", "ferrox");
  ASSERT_TRUE(ferrox);
  EXPECT_EQ(ferrox->request_count, 4 * kPerThread);
  // Thread t records latency t + 1, so the four contribute 1, 2, 3 and 4 per round: 10 × 2000 =
  // 20000.
  EXPECT_EQ(ferrox->total_latency_us, (1 + 2 + 3 + 4) * kPerThread);
  EXPECT_EQ(ferrox->max_latency_us, 4u);
  EXPECT_EQ(ferrox->escalation_attempts, 4 * kPerThread / 100);
  EXPECT_EQ(graph.get_connection("neural-api", "corlath")->request_count, 0u);
  EXPECT_FALSE(graph.get_connection("neural-api", "unregistered"));
  // Recording for the unregistered name has not created a third connection.
  EXPECT_EQ(graph.all_connections().size(), 2u);
}

// One vantle's registration, the mode of the router's connection to it, and the answer expected
// for the pair of them.
struct BinaryRpcCase {
  const char* label;
  bool node;
  bool tarpc_socket;
  ProtocolMode node_mode;
  // The mode of the connection from "neural-api" to the vantle; none when it is not registered.
  std::optional<ProtocolMode> router_connection;
  bool speaks;
};

TEST(LivingGraphLink, AVantleSpeaksTheBinaryRpcOnlyWithASocketAndAMoveToIt) {
  using enum ProtocolMode;
  // The answer is yes only if the vantle has a binary-RPC socket and a move to that protocol is on
  // record, either in its own mode or in the router's connection, as Tarpc or Hybrid. Degraded
  // does not count as such a move, and without a socket even Tarpc on both sides is not enough.
  const BinaryRpcCase cases[] = {
      {"unknown vantle", false, false, JsonRpc, Tarpc, false},
      {"registered in Tarpc mode", true, true, Tarpc, std::nullopt, true},
      {"registered in Hybrid mode", true, true, Hybrid, std::nullopt, true},
      {"registered in JSON-RPC mode, nothing escalated", true, true, JsonRpc, JsonRpc, false},
      {"registered in Degraded mode", true, true, Degraded, std::nullopt, false},
      {"router's connection escalated", true, true, JsonRpc, Tarpc, true},
      {"router's connection Hybrid", true, true, JsonRpc, Hybrid, true},
      {"router's connection fallen back", true, true, JsonRpc, Degraded, false},
      {"no binary-RPC socket", true, false, Tarpc, Tarpc, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LivingGraph graph("f1");
    if (c.node) {
      auto node = node_named("ferrox");
      if (c.tarpc_socket) node.tarpc_socket = "/run/vellix/ferrox-f1.tarpc.sock";
      node.current_mode = c.node_mode;
      ASSERT_TRUE(graph.register_vantle(node));
    }
    if (c.router_connection) {
      ASSERT_TRUE(graph.register_connection("neural-api", "ferrox"));
      // A new connection already speaks JSON-RPC, so only the other modes have to be set.
      if (*c.router_connection != JsonRpc) {
        graph.set_connection_mode("neural-api", "ferrox", *c.router_connection);
      }
    }
    // Another vantle's escalation says nothing about this one.
    ASSERT_TRUE(graph.register_connection("corlath", "ferrox"));
    // Present in each case, so the cases that expect false would fail if an escalation from a
    // vantle other than "neural-api" were taken into account.
    graph.set_connection_mode("corlath", "ferrox", Tarpc);

    // Asked through the interface type, which is how code that knows only LivingGraphLink reaches
    // the graph.
    const neural_router::LivingGraphLink& link = graph;
    EXPECT_EQ(link.speaks_binary_rpc("ferrox"), c.speaks);
  }
}

TEST_F(LivingGraphTest, AFailedRequestCountsAsAnErrorAndStillMovesTheLatencies) {
  ASSERT_TRUE(graph_.register_connection("a", "b"));
  graph_.record_request("a", "b", 4000, false);

  const auto connection = graph_.get_connection("a", "b");
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->request_count, 1u);
  EXPECT_EQ(connection->error_count, 1u);
  EXPECT_EQ(connection->total_latency_us, 4000u);
  // A tenth of 4000, since smoothing starts from 0; failure does not exempt a request from it.
  EXPECT_EQ(connection->p50_latency_us, 400u);
  EXPECT_EQ(connection->p99_latency_us, 4000u);
  EXPECT_EQ(connection->max_latency_us, 4000u);
  EXPECT_TRUE(logs_.has(spdlog::level::debug,
                        "📊 Connection a → b request: 4000μs, success=false, total=1"));
}

TEST_F(LivingGraphTest, PercentilesCoverOnlyTheLatestWindowOfLatencies) {
  // 37 and 100 share no factor, so (i * 37) % 100 + 1 takes each value from 1 to 100 exactly once.
  // The percentiles must therefore come from sorted latencies and not from the order of arrival.
  ASSERT_TRUE(graph_.register_connection("a", "b"));
  // 1..100 in a scrambled order: the nearest-rank percentiles are 95 and 99 themselves.
  for (std::uint64_t i = 0; i < 100; ++i) graph_.record_request("a", "b", (i * 37) % 100 + 1, true);
  auto connection = graph_.get_connection("a", "b");
  ASSERT_TRUE(connection);
  // The nearest rank is ceil(0.95 × 100) = 95, and in 1..100 the value at a rank equals the rank.
  EXPECT_EQ(connection->p95_latency_us, 95u);
  EXPECT_EQ(connection->p99_latency_us, 99u);

  // Slow requests first, then a full window of 1..1024: the slow ones have left the window, so
  // they show in the maximum and the total but no longer in the percentiles.
  for (int i = 0; i < 1500; ++i) graph_.record_request("a", "b", 1'000'000, true);
  // Exactly one window of new values, enough to push out all the slow ones; with one fewer, a
  // latency of 1000000 would remain in the window.
  for (std::uint64_t latency = 1; latency <= kLatencyWindow; ++latency) {
    graph_.record_request("a", "b", latency, true);
  }
  connection = graph_.get_connection("a", "b");
  ASSERT_TRUE(connection);
  // The request count spans the connection's whole life: 100 + 1500 + 1024 = 2624, far more than
  // the window holds.
  EXPECT_EQ(connection->request_count, 100u + 1500u + kLatencyWindow);
  EXPECT_EQ(connection->max_latency_us, 1'000'000u);
  // 0.95 × 1024 = 972.8 rounds up to rank 973, and the window holds 1..1024, so the value is 973
  // too.
  EXPECT_EQ(connection->p95_latency_us, 973u);   // rank ceil(0.95 × 1024)
  EXPECT_EQ(connection->p99_latency_us, 1014u);  // rank ceil(0.99 × 1024)

  // all_connections reads the same figures.
  const auto all = graph_.all_connections();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].p95_latency_us, 973u);
  EXPECT_EQ(all[0].p99_latency_us, 1014u);
}

TEST_F(LivingGraphTest, ConnectionsAreDirectedAndOnlyRegisteredPairsRecord) {
  ASSERT_TRUE(graph_.register_connection("a", "b"));

  // Neither the reverse pair nor a → c is registered: these three calls must have no effect,
  // create nothing and leave no trace in the log.
  graph_.record_request("b", "a", 1000, true);
  graph_.set_connection_mode("b", "a", ProtocolMode::Tarpc);
  graph_.record_request("a", "c", 1000, true);

  EXPECT_FALSE(graph_.get_connection("b", "a"));
  EXPECT_FALSE(graph_.get_connection("a", "c"));
  const auto connection = graph_.get_connection("a", "b");
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->request_count, 0u);
  EXPECT_EQ(connection->mode, ProtocolMode::JsonRpc);
  // The two symbols mark the log lines for mode changes and for requests, so a count of 0 shows
  // that the ignored calls were not logged either.
  EXPECT_EQ(logs_.count(spdlog::level::info, "🔄"), 0u);
  EXPECT_EQ(logs_.count(spdlog::level::debug, "📊"), 0u);

  // The reverse pair is a connection of its own, with its own metrics.
  ASSERT_TRUE(graph_.register_connection("b", "a"));
  graph_.record_request("b", "a", 700, true);
  EXPECT_EQ(graph_.get_connection("b", "a")->request_count, 1u);
  EXPECT_EQ(graph_.get_connection("a", "b")->request_count, 0u);
  const auto all = graph_.all_connections();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].from, "a");
  EXPECT_EQ(all[1].from, "b");
}

// The two kinds of entry differ on purpose. Registering a pair again must not lose its metrics or
// mode, while registering a vantle again takes the new description whole.
TEST_F(LivingGraphTest, RegisteringAgainKeepsAConnectionButReplacesANode) {
  ASSERT_TRUE(graph_.register_connection("a", "b"));
  graph_.record_request("a", "b", 1000, true);
  graph_.set_connection_mode("a", "b", ProtocolMode::Hybrid);
  ASSERT_TRUE(graph_.register_connection("a", "b"));
  const auto connection = graph_.get_connection("a", "b");
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->request_count, 1u);
  EXPECT_EQ(connection->mode, ProtocolMode::Hybrid);
  // Counted once although the pair was registered twice: the repeat changes nothing and is not
  // announced.
  EXPECT_EQ(logs_.count(spdlog::level::info, "🔗 Registering connection: a → b"), 1u);

  auto ferrox = node_named("ferrox");
  ferrox.tarpc_socket = "/run/vellix/ferrox-f1.tarpc.sock";
  ferrox.current_mode = ProtocolMode::Tarpc;
  ferrox.health = NodeHealth::Healthy;
  ASSERT_TRUE(graph_.register_vantle(ferrox));
  ASSERT_TRUE(graph_.register_vantle(node_named("corlath")));
  // This description names no binary-RPC socket, mode or health, so those of the first
  // registration must go back to their defaults and not be merged in.
  ASSERT_TRUE(graph_.register_vantle(node_named("ferrox")));

  const auto node = graph_.get_node("ferrox");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->json_rpc_socket, "/run/vellix/ferrox-f1.sock");
  EXPECT_FALSE(node->tarpc_socket);
  EXPECT_EQ(node->current_mode, ProtocolMode::JsonRpc);
  EXPECT_EQ(node->health, NodeHealth::Unknown);
  EXPECT_FALSE(graph_.get_node("lyrion"));
  const auto nodes = graph_.all_nodes();
  ASSERT_EQ(nodes.size(), 2u);
  // "corlath" was registered after "ferrox" but is listed first: the order is by id.
  EXPECT_EQ(nodes[0].id, "corlath");
  EXPECT_EQ(nodes[1].id, "ferrox");
  EXPECT_TRUE(logs_.has(spdlog::level::info,
                        "📝 Registering vantle ferrox (socket: /run/vellix/ferrox-f1.sock)"));
}

TEST_F(LivingGraphTest, ModeChangesCountEscalationsAndFallbacks) {
  ASSERT_TRUE(graph_.register_connection("a", "b"));

  graph_.set_connection_mode("a", "b", ProtocolMode::Tarpc);
  const auto first_escalation = graph_.get_connection("a", "b")->escalated_at;
  ASSERT_TRUE(first_escalation);
  // The clock is read around the second switch, so the check can tell its time stamp from that of
  // the first: escalated_at must have moved to the latest escalation.
  const auto before_second = MonotonicClock::now();
  graph_.set_connection_mode("a", "b", ProtocolMode::Tarpc);
  const auto after_second = MonotonicClock::now();
  auto connection = graph_.get_connection("a", "b");
  ASSERT_TRUE(connection && connection->escalated_at);
  EXPECT_EQ(connection->escalation_attempts, 2u);
  EXPECT_GE(*connection->escalated_at, before_second);
  EXPECT_LE(*connection->escalated_at, after_second);
  EXPECT_TRUE(
      logs_.has(spdlog::level::info, "🔄 Updating connection a → b protocol: JSON-RPC → tarpc"));
  // Setting the mode it already has still logs and counts.
  EXPECT_TRUE(
      logs_.has(spdlog::level::info, "🔄 Updating connection a → b protocol: tarpc → tarpc"));

  // Kept to show that the next three changes leave it alone: Degraded adds one fallback, JsonRpc
  // and Hybrid add nothing, and only a switch to Tarpc sets the time or counts an attempt.
  const auto escalated_at = connection->escalated_at;
  graph_.set_connection_mode("a", "b", ProtocolMode::Degraded);
  graph_.set_connection_mode("a", "b", ProtocolMode::JsonRpc);
  graph_.set_connection_mode("a", "b", ProtocolMode::Hybrid);
  connection = graph_.get_connection("a", "b");
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->mode, ProtocolMode::Hybrid);
  EXPECT_EQ(connection->fallback_count, 1u);
  EXPECT_EQ(connection->escalation_attempts, 2u);
  EXPECT_EQ(connection->escalated_at, escalated_at);
  EXPECT_TRUE(
      logs_.has(spdlog::level::info, "🔄 Updating connection a → b protocol: Degraded → JSON-RPC"));
  EXPECT_TRUE(
      logs_.has(spdlog::level::info, "🔄 Updating connection a → b protocol: JSON-RPC → Hybrid"));
}

TEST(LivingGraphLimits, AFullGraphRefusesNewEntriesAndChangesNothing) {
  test_logs::LogCapture logs{std::string(base::log_targets::kLivingGraph)};
  // Both limits are small enough to be filled by hand; the byte limit keeps its default and plays
  // no part here.
  LivingGraph graph("f1", LivingGraphLimits{.max_nodes = 2, .max_connections = 2});
  ASSERT_TRUE(graph.register_vantle(node_named("a")));
  ASSERT_TRUE(graph.register_vantle(node_named("b")));
  ASSERT_TRUE(graph.register_connection("a", "b"));
  ASSERT_TRUE(graph.register_connection("b", "a"));
  // Gives a → b something to lose, so that the last check can tell a kept connection from a new
  // one.
  graph.record_request("a", "b", 1000, true);

  const auto refused_node = graph.register_vantle(node_named("c"));
  ASSERT_FALSE(refused_node);
  EXPECT_EQ(refused_node.error().message(),
            "living graph is full (2 vantles): vantle c not registered");
  const auto refused_connection = graph.register_connection("a", "c");
  ASSERT_FALSE(refused_connection);
  EXPECT_EQ(refused_connection.error().message(),
            "living graph is full (2 connections): connection a → c not registered");
  EXPECT_FALSE(graph.get_node("c"));
  EXPECT_FALSE(graph.get_connection("a", "c"));
  EXPECT_EQ(graph.all_nodes().size(), 2u);
  EXPECT_EQ(graph.all_connections().size(), 2u);
  // A refused entry must not be announced as registered, so the limit has to be checked before the
  // registration is logged.
  EXPECT_FALSE(logs.contains("vantle c (socket"));
  EXPECT_FALSE(logs.contains("a → c"));

  // What is there already may still be registered again: that adds nothing.
  auto replacement = node_named("a");
  replacement.capabilities = {"crypto.verify"};
  EXPECT_TRUE(graph.register_vantle(replacement));
  EXPECT_EQ(graph.get_node("a")->capabilities, std::vector<std::string>{"crypto.verify"});
  EXPECT_TRUE(graph.register_connection("a", "b"));
  EXPECT_EQ(graph.get_connection("a", "b")->request_count, 1u);
}

// Each connection is counted with its window full from its registration on, so windows filling
// afterwards never take the graph past its bytes; a new pair that would is refused.
TEST(LivingGraphLimits, ConnectionsAreBoundedInBytesWithTheirWindowsFull) {
  test_logs::LogCapture logs{std::string(base::log_targets::kLivingGraph)};
  // A long name makes the text of the ids a visible part of a connection's cost, beside its
  // window.
  const std::string far(200, 'f');
  const std::size_t one = living_graph_connection_bytes("a", far);
  // A full window of 1024 values of 8 bytes is 8192, and two copies of the 200-character name add
  // 400, so the cost must be above 8592 bytes.
  EXPECT_GT(one, kLatencyWindow * sizeof(std::uint64_t) + 2 * far.size());
  // Room for exactly three. The ids "a" to "d" have the same length, so each connection costs the
  // same: the third one fits to the byte and the fourth does not.
  LivingGraph graph("f1", LivingGraphLimits{.max_connection_bytes = 3 * one});
  for (const char* from : {"a", "b", "c"}) {
    ASSERT_TRUE(graph.register_connection(from, far)) << from;
    // Goes ten past the window, so that the oldest values are replaced as well as the window
    // filled.
    for (std::uint64_t latency = 1; latency <= kLatencyWindow + 10; ++latency) {
      graph.record_request(from, far, latency, true);
    }
  }
  // The same figure as three empty connections would give, since the window was charged in full at
  // registration.
  EXPECT_EQ(graph.connection_bytes(), 3 * one);

  const auto refused = graph.register_connection("d", far);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("living graph is full (3 connections take {} of its {} bytes): "
                        "connection d → {} not registered",
                        3 * one, 3 * one, far));
  EXPECT_FALSE(graph.get_connection("d", far));
  EXPECT_FALSE(logs.contains("d → "));
  EXPECT_EQ(graph.connection_bytes(), 3 * one);
  // A pair already there is registered again at no cost, and keeps its window.
  EXPECT_TRUE(graph.register_connection("a", far));
  // After latencies 1..1034 the window holds 11..1034. Rank 1014 in it is 11 + 1013 = 1024, the
  // window's own size; a connection that had been started again would show 0.
  EXPECT_EQ(graph.get_connection("a", far)->p99_latency_us, kLatencyWindow);
  EXPECT_EQ(graph.connection_bytes(), 3 * one);
}

// The gate is never one of the graph's vantles: a node or a connection whose endpoint leads to a
// listener of this process, by its path, a link or a URI, is refused with nothing changed; the
// graph would otherwise call and escalate the gate as a vantle.
TEST(LivingGraphOwnEndpoints, ANodeOrConnectionAtTheGatesOwnListenerIsRefused) {
  test_support::TempDir dir;
  boost::asio::io_context io;
  const std::string own = dir.file("n.sock");
  // The listener has to be open and stay open through the test: the graph refuses endpoints at
  // which this process itself is listening.
  auto listener = test_support::run(io, core::ipc::IpcListener::bind(own));
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string link = dir.file("link.sock");
  std::filesystem::create_symlink(own, link);
  auto tcp = core::ipc::IpcListener::bind_tcp(
      io.get_executor(),
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(tcp);
  const std::string port = std::to_string(tcp->tcp_local_endpoint()->port());
  const std::string tcp_refusal =
      "Endpoint tcp://127.0.0.1:" + port + " is this gate's own endpoint, not a vantle";
  const auto socket_refusal = [](const std::string& path) {
    return "Socket " + path + " is this gate's own socket, not a vantle";
  };
  const auto node_at = [&](std::string json_rpc, std::optional<std::string> tarpc) {
    LivingGraphNode node;
    node.id = "pv";
    node.json_rpc_socket = std::move(json_rpc);
    if (tarpc) node.tarpc_socket = std::move(*tarpc);
    return node;
  };
  // Nothing listens at this path and no file is made there, so in the fourth case only the
  // binary-RPC socket can cause the refusal.
  const std::string ordinary = dir.file("other.sock");

  struct NodeCase {
    const char* label;
    LivingGraphNode node;
    std::string refusal;
  };
  const NodeCase node_cases[] = {
      {"the socket", node_at(own, std::nullopt), socket_refusal(own)},
      {"a link to it", node_at(link, std::nullopt), socket_refusal(link)},
      {"its URI", node_at("unix://" + own, std::nullopt), socket_refusal(own)},
      {"as the binary-RPC socket", node_at(ordinary, link), socket_refusal(link)},
      {"the TCP listener", node_at("tcp://127.0.0.1:" + port, std::nullopt), tcp_refusal},
  };
  LivingGraph graph("f1");
  for (const auto& c : node_cases) {
    SCOPED_TRACE(c.label);
    const auto refused = graph.register_vantle(c.node);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.refusal);
  }
  EXPECT_TRUE(graph.all_nodes().empty());

  struct ConnectionCase {
    std::string from;
    std::string to;
    std::string refusal;
  };
  const ConnectionCase connection_cases[] = {
      {"neural-api", link, socket_refusal(link)},
      {own, "ferrox", socket_refusal(own)},
      {"neural-api", "127.0.0.1:" + port, tcp_refusal},
  };
  for (const auto& c : connection_cases) {
    SCOPED_TRACE(c.from + " → " + c.to);
    const auto refused = graph.register_connection(c.from, c.to);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.refusal);
  }
  EXPECT_TRUE(graph.all_connections().empty());

  // An ordinary socket and the router's own connection to a vantle are still taken.
  ASSERT_TRUE(graph.register_vantle(node_at(ordinary, dir.file("other.tarpc.sock"))));
  // Shows that the refusals above come from the endpoints and not from the id "pv", which those
  // nodes had as well.
  EXPECT_EQ(graph.get_node("pv")->json_rpc_socket, ordinary);
  ASSERT_TRUE(graph.register_connection("neural-api", "pv"));
  EXPECT_TRUE(graph.get_connection("neural-api", "pv"));
}

// Fills the graph with ids v0, v1 and so on up to kMaxLivingGraphNodes. The last place can still
// be taken, and the first vantle past it is refused without pushing out another.
TEST(LivingGraphLimits, TheDefaultGraphHoldsTenThousandVantles) {
  test_logs::LogCapture logs{std::string(base::log_targets::kLivingGraph)};
  LivingGraph graph("f1");
  for (std::size_t i = 0; i < kMaxLivingGraphNodes; ++i) {
    ASSERT_TRUE(graph.register_vantle(node_named("v" + std::to_string(i))));
  }
  EXPECT_FALSE(graph.register_vantle(node_named("one-too-many")));
  EXPECT_EQ(graph.all_nodes().size(), kMaxLivingGraphNodes);
}

}  // namespace
}  // namespace halvex::protocol_escalation
