// The router forwarding into a living graph: which calls it records, and when the graph sends a
// call over the binary RPC. The provider is a stand-in vantle that serves the binary RPC beside
// its JSON-RPC socket, so the answer shows which of the two carried the call.

#include "graph/protocol_escalation/living_graph.hpp"

#include "base/log_targets.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/forwarding.hpp"
#include "routing/neural_router/router.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace halvex::protocol_escalation {
namespace {

namespace asio = boost::asio;
using test_env::EnvScope;

// health.check has a binary-RPC mapping: over JSON-RPC the script answers it, over the binary RPC
// the stand-in's own health service does ("grubwick healthy"); "m" has none. The pause makes the
// elapsed time at least 20 ms, so that the latency recorded is visibly milliseconds × 1000.
constexpr const char* kScript =
    R"({"methods": {"health.check": {"result": {"via": "json-rpc"}, "delay_ms": 20},
                    "m": {"result": {"via": "json-rpc"}, "delay_ms": 20}}})";

enum class GraphSetup {
  Nothing,               // the graph knows neither the vantle nor a connection to it
  Connection,            // "neural-api" → grubwick registered, no node
  NodeInTarpcMode,       // node with a binary-RPC socket, registered in Tarpc mode, and connection
  ConnectionEscalated,   // node with a binary-RPC socket, the router's connection set to Tarpc
  ConnectionFallenBack,  // the same, then set to Degraded
  NodeWithoutSocket,     // node in Tarpc mode without a binary-RPC socket, and connection
};

struct LinkCase {
  const char* label;
  GraphSetup setup;
  const char* method;
  std::optional<std::string> ipc_protocol;
  bool over_binary_rpc;
  // Requests the router's connection holds afterwards; none when there is no connection.
  std::optional<std::uint64_t> recorded;
};

class RouterLink : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset_secure_channel_settings();
    env.unset("IPC_PROTOCOL");
    socket = dir.file("grubwick.sock");
    child.emplace(
        test_support::start_standin("grubwick", socket, boost::json::parse(kScript), {"--tarpc"}));
  }

  std::shared_ptr<LivingGraph> graph_for(GraphSetup setup) const {
    auto graph = std::make_shared<LivingGraph>("fam1");
    LivingGraphNode node;
    node.id = "grubwick";
    node.json_rpc_socket = socket;
    node.tarpc_socket = dir.file("grubwick.tarpc.sock");
    switch (setup) {
      case GraphSetup::Nothing:
        break;
      case GraphSetup::Connection:
        EXPECT_TRUE(graph->register_connection("neural-api", "grubwick"));
        break;
      case GraphSetup::NodeInTarpcMode:
        node.current_mode = ProtocolMode::Tarpc;
        EXPECT_TRUE(graph->register_vantle(node));
        EXPECT_TRUE(graph->register_connection("neural-api", "grubwick"));
        break;
      case GraphSetup::ConnectionEscalated:
      case GraphSetup::ConnectionFallenBack:
        EXPECT_TRUE(graph->register_vantle(node));
        EXPECT_TRUE(graph->register_connection("neural-api", "grubwick"));
        graph->set_connection_mode("neural-api", "grubwick", ProtocolMode::Tarpc);
        if (setup == GraphSetup::ConnectionFallenBack) {
          graph->set_connection_mode("neural-api", "grubwick", ProtocolMode::Degraded);
        }
        break;
      case GraphSetup::NodeWithoutSocket:
        node.tarpc_socket.reset();
        node.current_mode = ProtocolMode::Tarpc;
        EXPECT_TRUE(graph->register_vantle(node));
        EXPECT_TRUE(graph->register_connection("neural-api", "grubwick"));
        break;
    }
    return graph;
  }

  test_support::TempDir dir;
  EnvScope env;
  std::string socket;
  std::optional<test_support::ChildProcess> child;
  asio::io_context io;
};

TEST_F(RouterLink, JsonRpcForwardsAreRecordedAndBinaryRpcForwardsAreNot) {
  const LinkCase cases[] = {
      {"registered connection", GraphSetup::Connection, "health.check", std::nullopt, false, 1},
      {"nothing registered", GraphSetup::Nothing, "health.check", std::nullopt, false,
       std::nullopt},
      {"node registered in Tarpc mode", GraphSetup::NodeInTarpcMode, "health.check", std::nullopt,
       true, 0},
      {"prefer-tarpc asks the graph too", GraphSetup::NodeInTarpcMode, "health.check",
       "prefer-tarpc", true, 0},
      {"JSON-RPC asked for outright", GraphSetup::NodeInTarpcMode, "health.check", "prefer-jsonrpc",
       false, 1},
      {"router's connection escalated", GraphSetup::ConnectionEscalated, "health.check",
       std::nullopt, true, 0},
      {"router's connection fallen back", GraphSetup::ConnectionFallenBack, "health.check",
       std::nullopt, false, 1},
      {"no binary-RPC socket known", GraphSetup::NodeWithoutSocket, "health.check", std::nullopt,
       false, 1},
      // The binary RPC is tried and fails; the JSON-RPC answer that follows is recorded.
      {"method without a binary-RPC form", GraphSetup::NodeInTarpcMode, "m", std::nullopt, false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EnvScope local;
    local.put("IPC_PROTOCOL", c.ipc_protocol);
    const auto router = neural_router::NeuralRouter::create(
        "fam1", learned_routing::RoutingWeightStore::in_memory(), std::nullopt);
    const auto graph = graph_for(c.setup);
    router->set_living_graph(graph);
    test_logs::LogCapture logs{std::string(base::log_targets::kLivingGraph)};
    test_logs::LogCapture forwarding{std::string(base::log_targets::kNeuralRouterForwarding)};

    auto answer = test_support::run(
        io, neural_router::forward_by_transport(*router, types::UnixSocket{socket}, c.method,
                                                boost::json::object()));
    ASSERT_TRUE(answer) << answer.error().full();
    EXPECT_EQ(forwarding.count(spdlog::level::debug, "tarpc forwarding failed for "),
              c.method == std::string("m") ? 1u : 0u);
    if (c.over_binary_rpc) {
      const auto* message =
          answer->is_object() ? answer->as_object().if_contains("message") : nullptr;
      EXPECT_TRUE(message != nullptr && *message == "grubwick healthy") << *answer;
    } else {
      EXPECT_EQ(*answer, boost::json::parse(R"({"via":"json-rpc"})"));
    }

    const auto connection = graph->get_connection("neural-api", "grubwick");
    ASSERT_EQ(connection.has_value(), c.recorded.has_value());
    EXPECT_EQ(graph->all_connections().size(), c.recorded ? 1u : 0u);
    if (!connection) continue;
    EXPECT_EQ(connection->request_count, *c.recorded);
    EXPECT_EQ(connection->error_count, 0u);
    if (*c.recorded == 0) {
      EXPECT_EQ(connection->total_latency_us, 0u);
      continue;
    }
    // Whole milliseconds of the forward, as microseconds.
    EXPECT_GE(connection->total_latency_us, 20'000u);
    EXPECT_EQ(connection->total_latency_us % 1000, 0u);
    EXPECT_TRUE(logs.contains("📊 Connection neural-api → grubwick request: " +
                              std::to_string(connection->total_latency_us) +
                              "μs, success=true, total=1"));
  }
}

TEST_F(RouterLink, PooledForwardsRecordEveryAnswerThatArrives) {
  const auto router = neural_router::NeuralRouter::create(
      "fam1", learned_routing::RoutingWeightStore::in_memory(), std::nullopt);
  const auto graph = graph_for(GraphSetup::Connection);
  router->set_living_graph(graph);

  // An unknown method: the provider's error answer still arrived, and counts as forwarded.
  for (const char* method : {"health.check", "no.such.method"}) {
    auto answer =
        test_support::run(io, neural_router::forward_pooled_jsonrpc(
                                  *router, types::UnixSocket{socket}, method, boost::json::object(),
                                  std::chrono::seconds(10), false));
    EXPECT_EQ(answer.has_value(), std::string(method) == "health.check") << method;
  }
  const auto connection = graph->get_connection("neural-api", "grubwick");
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->request_count, 2u);
  EXPECT_EQ(connection->error_count, 0u);
  EXPECT_EQ(connection->total_latency_us % 1000, 0u);
}

}  // namespace
}  // namespace halvex::protocol_escalation
