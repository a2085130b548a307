// Protocol escalation on a real `halvex neural-api`: two stand-in vantles registered in the living
// graph, a connection between them escalated and fallen back with the exact messages the stand-ins
// record, a connection's metrics and the server's status and map, and the monitoring loop started
// and stopped.

#include "e2e/private_server.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

std::vector<std::string> recorded_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The record is written before the stand-in answers, so it is complete once the reply is in;
// a short bounded wait covers a reader that races the file system all the same.
std::vector<std::string> await_records(const fs::path& file, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  auto lines = recorded_lines(file);
  while (lines.size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    lines = recorded_lines(file);
  }
  return lines;
}

bj::value scripted(bj::object methods) { return bj::object{{"methods", std::move(methods)}}; }

class ProtocolE2e : public ::testing::Test {
 protected:
  ProtocolE2e() { fs::create_directories(vantles_); }

  bj::value result(std::string_view method, const bj::value& params) {
    const bj::value reply = gate_.ask(method, params);
    EXPECT_TRUE(reply.as_object().contains("result")) << method << ": " << bj::serialize(reply);
    return reply.as_object().contains("result") ? reply.at("result") : bj::value();
  }

  void register_vantle(std::string_view id, const std::string& socket) {
    result("protocol.register_vantle", bj::object{{"vantle_id", id}, {"json_rpc_socket", socket}});
  }

  TempDir dir_;
  fs::path vantles_ = dir_.path() / "vantles";
  // The escalation engine's passes log at debug level, the rest of the server at info.
  PrivateServer gate_{dir_.path(),
                      {.family_id = "f1",
                       .log_filter = "info,halvex_atomic_deploy::protocol_escalation::engine=debug",
                       // A family's server wants the secure channel unless told otherwise.
                       .env = {{"HALVEX_ZRQN_ENFORCE", "0"}}}};
};

TEST_F(ProtocolE2e, EscalateAndFallBackWithTheMessagesTheVantlesReceive) {
  const std::string a_socket = (vantles_ / "a.sock").string();
  const std::string b_socket = (vantles_ / "b.sock").string();
  const std::string tarpc = (vantles_ / "b.tarpc.sock").string();
  const fs::path a_record = dir_.path() / "a.jsonl";
  const fs::path b_record = dir_.path() / "b.jsonl";
  ChildProcess a =
      start_standin("lyrion", a_socket,
                    scripted({{"rpc.escalate_to", {{"result", {{"ok", true}}}}},
                              {"rpc.fallback_to_json_rpc", {{"result", {{"ok", true}}}}}}),
                    {"--record", a_record.string()});
  ChildProcess b = start_standin(
      "corlath", b_socket,
      scripted({{"rpc.tarpc_endpoint",
                 {{"result", {{"available", true}, {"services", {"x"}}, {"socket", tarpc}}}}}}),
      {"--record", b_record.string(), "--tarpc"});
  ASSERT_TRUE(wait_for_unix_socket(tarpc, deadline_in(30s)));

  register_vantle("a", a_socket);
  register_vantle("b", b_socket);
  EXPECT_EQ(result("protocol.register_connection", bj::object{{"from", "a"}, {"to", "b"}}),
            (bj::object{{"from", "a"}, {"status", "registered"}, {"to", "b"}}));

  EXPECT_EQ(bj::serialize(result("protocol.escalate", bj::object{{"from", "a"}, {"to", "b"}})),
            R"({"current_mode":"Tarpc","from":"a","message":"Successfully escalated a → b to )"
            R"(tarpc","previous_mode":"JsonRpc","status":"escalated","tarpc_socket":")" +
                tarpc + R"(","to":"b"})");
  // B was registered without a binary-RPC socket: the one its reply names is only its own word,
  // so the check has nothing to verify against, and the escalation stands all the same.
  EXPECT_TRUE(gate_.await_log_line(
      "⚠️ tarpc verification failed (will fall back on first real failure): "
      "No tarpc socket for b",
      10s));
  EXPECT_EQ(await_records(b_record, 1),
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","method":"rpc.tarpc_endpoint","params":{},"id":1})"}));
  EXPECT_EQ(await_records(a_record, 1),
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","method":"rpc.escalate_to","params":{"services":["x"],)"
                R"("target":"b","tarpc_socket":")" +
                tarpc + R"("},"id":2})"}));

  const bj::value fallen = result("protocol.fallback", bj::object{{"from", "a"}, {"to", "b"}});
  EXPECT_EQ(fallen, (bj::object{{"current_mode", "Degraded"},
                                {"from", "a"},
                                {"message", "Fell back to JSON-RPC: manual"},
                                {"previous_mode", "Tarpc"},
                                {"status", "degraded"},
                                {"to", "b"}}));
  EXPECT_EQ(await_records(a_record, 2).back(),
            R"({"jsonrpc":"2.0","method":"rpc.fallback_to_json_rpc",)"
            R"("params":{"reason":"manual","target":"b"},"id":3})");
  EXPECT_EQ(gate_.ask("protocol.fallback", bj::object{{"from", "b"}, {"to", "a"}}).at("error"),
            (bj::object{{"code", -32603}, {"message", "Internal error: fallback failed"}}));

  // A source that takes the notice and never answers: the fallback still happens, after the
  // exchange's time limit, and only a warning tells.
  const std::string silent_socket = (vantles_ / "silent.sock").string();
  ChildProcess silent = start_standin(
      "lyrion", silent_socket,
      scripted({{"rpc.fallback_to_json_rpc", {{"delay_ms", 60000}, {"result", {{"ok", true}}}}}}));
  register_vantle("a", silent_socket);
  const bj::value again = result("protocol.fallback", bj::object{{"from", "a"}, {"to", "b"}});
  EXPECT_EQ(again.at("status"), "degraded");
  EXPECT_EQ(again.at("previous_mode"), "Degraded");
  EXPECT_TRUE(gate_.await_log_line(
      "Failed to notify source vantle of fallback: Response timeout (>5s)", 10s));

  const bj::value status = result("protocol.status", nullptr);
  EXPECT_EQ(
      status.at("summary"),
      (bj::object{{"degraded", 1}, {"hybrid", 0}, {"json_rpc", 0}, {"tarpc", 0}, {"total", 1}}));
  const bj::value row = status.at("connections").at(0);
  EXPECT_EQ(row.at("escalation_attempts"), 1);
  EXPECT_EQ(row.at("fallback_count"), 2);
}

TEST_F(ProtocolE2e, RecordedRequestsMetricsStatusAndMap) {
  register_vantle("a", (vantles_ / "a.sock").string());
  register_vantle("b", (vantles_ / "b.sock").string());
  result("protocol.register_connection", bj::object{{"from", "a"}, {"to", "b"}});
  for (const auto& [latency, success] :
       std::vector<std::pair<int, bool>>{{100, true}, {100, true}, {300, false}, {20, true}}) {
    result("protocol.record_request",
           bj::object{{"from", "a"}, {"to", "b"}, {"latency_us", latency}, {"success", success}});
  }
  const bj::value metrics = result("protocol.metrics", bj::object{{"from", "a"}, {"to", "b"}});
  // Over the four latencies 20, 100, 100, 300 both percentiles are the largest.
  EXPECT_EQ(bj::serialize(metrics.at("metrics")),
            R"({"avg_latency_us":1.3E2,"error_count":1,"error_rate":2.5E-1,"max_latency_us":300,)"
            R"("p50_latency_us":44,"p95_latency_us":300,"p99_latency_us":300,"request_count":4,)"
            R"("total_latency_us":520})");
  EXPECT_EQ(metrics.at("connection"),
            (bj::object{{"from", "a"}, {"protocol", "JsonRpc"}, {"to", "b"}}));

  const bj::value status = result("protocol.status", nullptr);
  EXPECT_EQ(status.at("config"), (bj::object{{"auto_escalate", true},
                                             {"check_interval_secs", 10},
                                             {"latency_threshold_us", 500},
                                             {"min_requests", 100}}));
  const bj::value map = result("graph.protocol_map", nullptr);
  EXPECT_EQ(map.at("family_id"), "f1");
  EXPECT_EQ(map.at("summary"), (bj::object{{"connection_count", 1}, {"vantle_count", 2}}));
  for (const auto& node : map.at("nodes").as_array()) {
    EXPECT_EQ(node.at("health"), "Unknown") << bj::serialize(node);
  }
  EXPECT_EQ(map.at("edges").at(0).at("requests"), 4);
}

TEST_F(ProtocolE2e, OneMonitoringLoopRunsAndEveryLoopEndsAtItsNextTickAfterAStop) {
  const bj::object started{{"message", "Protocol escalation monitoring started"},
                           {"status", "started"}};
  EXPECT_EQ(result("protocol.start_monitoring", nullptr), started);
  EXPECT_EQ(result("protocol.start_monitoring", nullptr), started);
  EXPECT_TRUE(gate_.await_log_line("⚠️ Protocol escalation monitoring already running"));
  EXPECT_FALSE(gate_.await_log_line("already running", 2s));

  EXPECT_EQ(
      result("protocol.stop_monitoring", nullptr),
      (bj::object{{"message", "Protocol escalation monitoring stopped"}, {"status", "stopped"}}));
  EXPECT_TRUE(gate_.await_log_line("🛑 Protocol escalation monitoring stopped", 15s));

  // Started again before the stopped loop's tick: both loops end at their next tick. Each runs
  // its first pass at once.
  result("protocol.start_monitoring", nullptr);
  EXPECT_TRUE(gate_.await_log_line("🔍 Checking 0 escalation candidates"));
  result("protocol.stop_monitoring", nullptr);
  result("protocol.start_monitoring", nullptr);
  EXPECT_TRUE(gate_.await_log_line("🔍 Checking 0 escalation candidates"));
  result("protocol.stop_monitoring", nullptr);
  EXPECT_TRUE(gate_.await_log_line("🛑 Protocol escalation monitoring stopped", 15s));
  EXPECT_TRUE(gate_.await_log_line("🛑 Protocol escalation monitoring stopped", 15s));
  // No loop is left to run a pass.
  EXPECT_FALSE(gate_.await_log_line("🔍 Checking", 12s));
}

}  // namespace
}  // namespace halvex::test_support
