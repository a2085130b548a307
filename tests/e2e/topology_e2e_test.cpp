// The topology methods of a real `halvex neural-api` of family fam1, with two stand-in vantles
// in its socket directory: a discovery vantle and a security vantle with a pid file.

#include "e2e/private_server.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// The entry of the scanned socket (a registered vantle is listed again under its URI).
const bj::object* scanned_entry(const bj::value& vantles, const std::string& socket) {
  for (const auto& entry : vantles.as_array()) {
    if (entry.as_object().at("socket") == bj::value(socket)) return &entry.as_object();
  }
  return nullptr;
}

TEST(TopologyE2e, ReportsTheVantlesOfTheFamily) {
  TempDir dir;
  const fs::path run = dir.path() / "run";
  const fs::path graphs = dir.path() / "graphs";
  fs::create_directories(run);
  fs::create_directories(graphs);
  std::ofstream(graphs / "a.toml") << "[graph]\nid = \"a\"\n";
  std::ofstream(graphs / "b.TOML") << "[graph]\nid = \"b\"\n";
  // A bootstrap graph of its own that declares no capabilities, in place of the built-in one
  // whose providers would be listed from the registry (compute among them).
  std::ofstream(graphs / "tower_atomic_bootstrap.toml")
      << "[graph]\nid = \"tower_atomic_bootstrap\"\n[[nodes]]\nid = \"a\"\n"
         "[nodes.operation]\nname = \"log.info\"\n";

  const std::string lyr_socket = (run / "lyr-fam1.sock").string();
  const std::string fer_socket = (run / "fer-fam1.sock").string();
  const auto listing = [](const char* capability) {
    return bj::value(bj::object{
        {"methods",
         bj::object{{"capabilities.list", bj::object{{"result", bj::array{capability}}}}}}});
  };
  ChildProcess lyr = start_standin("lyrion", lyr_socket, listing("discovery"));
  ChildProcess fer = start_standin("ferrox", fer_socket, listing("security"));
  std::ofstream(run / "fer-fam1.pid") << "4242\n";

  // A family enforces the secure channel; this test's client speaks plain JSON-RPC.
  PrivateServer gate(
      dir.path(),
      {.family_id = "fam1", .log_filter = "off", .env = {{"HALVEX_ZRQN_ENFORCE", "0"}}});

  const bj::value topology = gate.ask("topology.get", nullptr).at("result");
  const bj::value expected_row = bj::object{{"connection_type", "security-provider"},
                                            {"from", "lyr-fam1"},
                                            {"latency_ms", nullptr},
                                            {"to", "fer-fam1"}};
  bool found = false;
  for (const auto& row : topology.at("connections").as_array()) found |= row == expected_row;
  EXPECT_TRUE(found) << bj::serialize(topology);
  const auto* lyr_entry = scanned_entry(topology.at("vantles"), lyr_socket);
  ASSERT_NE(lyr_entry, nullptr) << bj::serialize(topology);
  EXPECT_EQ(lyr_entry->at("capabilities"), bj::array{"discovery"});
  EXPECT_EQ(lyr_entry->at("health"), "running");
  EXPECT_EQ(lyr_entry->at("id"), "lyr-fam1");

  // "list" is the same method; its params are ignored.
  for (const char* method : {"topology.vantles", "list"}) {
    const bj::value vantles = gate.ask(method, bj::object{{"x", 1}}).at("result");
    EXPECT_EQ(vantles.at("family_id"), "fam1");
    EXPECT_EQ(vantles.at("count").to_number<std::uint64_t>(),
              vantles.at("vantles").as_array().size());
    const auto* fer_entry = scanned_entry(vantles.at("vantles"), fer_socket);
    ASSERT_NE(fer_entry, nullptr) << bj::serialize(vantles);
    EXPECT_EQ(fer_entry->at("pid"), 4242) << bj::serialize(vantles);
    EXPECT_EQ(fer_entry->at("capabilities"), bj::array{"security"});
  }

  const bj::value senses = gate.ask("topology.proprioception", nullptr).at("result");
  EXPECT_EQ(senses.at("health").at("percentage").as_double(), 66.66666666666666)
      << bj::serialize(senses);
  EXPECT_EQ(senses.at("health").at("status"), "degraded");
  EXPECT_EQ(senses.at("confidence").as_double(), 33.33333333333333);
  EXPECT_EQ(senses.at("family_id"), "fam1");

  const bj::value rescan = gate.ask("topology.rescan", nullptr).at("result");
  EXPECT_EQ(rescan.at("rescanned"), true) << bj::serialize(rescan);
  // Start-up discovery registered both capabilities already.
  EXPECT_EQ(rescan.at("new_capabilities_registered"), 0) << bj::serialize(rescan);
  EXPECT_GE(rescan.at("total_capabilities").to_number<std::uint64_t>(), 2u);

  const bj::value metrics = gate.ask("topology.metrics", nullptr).at("result");
  const auto& neural_api = metrics.at("neural_api");
  // a.toml and the bootstrap graph; b.TOML is not a graph file.
  EXPECT_EQ(neural_api.at("graphs_available"), 2) << bj::serialize(metrics);
  EXPECT_EQ(neural_api.at("family_id"), "fam1");
  EXPECT_GE(neural_api.at("active_vantles").to_number<std::uint64_t>(), 2u);
  const auto& system = metrics.at("system");
  EXPECT_GE(system.at("cpu_percent").as_double(), 0.0);
  EXPECT_LE(system.at("cpu_percent").as_double(), 100.0);
  EXPECT_GT(system.at("memory_total_mb").to_number<std::uint64_t>(), 0u);
  EXPECT_GT(system.at("uptime_seconds").to_number<std::uint64_t>(), 0u);
}

// The gate's own sockets (its Neural API, the binary-RPC sidecar beside it, its HTTP API) are never
// vantles, and neither is a socket of another user in the socket directory: no topology method
// lists one, the rescan registers none, and nothing is probed as a vantle.
TEST(TopologyE2e, ListsNeitherTheGateItselfNorAStrangersSocket) {
  TempDir dir;
  const fs::path run = dir.path() / "run";
  fs::create_directories(run);
  const auto listing = [](const char* capability) {
    return bj::value(bj::object{
        {"methods",
         bj::object{{"capabilities.list", bj::object{{"result", bj::array{capability}}}}}}});
  };
  const std::string lyr_socket = (run / "lyr-fam1.sock").string();
  ChildProcess lyr = start_standin("lyrion", lyr_socket, listing("discovery"));
  const bool as_root = ::geteuid() == 0;
  const std::string stranger_socket = (run / "stranger-fam1.sock").string();
  std::optional<ChildProcess> stranger;
  if (as_root) {
    stranger.emplace(start_standin("ferrox", stranger_socket, listing("strangeness")));
    ASSERT_EQ(::lchown(stranger_socket.c_str(), 65534, 65534), 0);
  }

  PrivateServer gate(
      dir.path(),
      {.family_id = "fam1", .log_filter = "warn", .env = {{"HALVEX_ZRQN_ENFORCE", "0"}}});
  const std::vector<std::string> own = {gate.socket(),
                                        (run / "neural-api-fam1.tarpc.sock").string(),
                                        (run / "halvex-api-fam1.sock").string()};
  ASSERT_TRUE(wait_for_unix_socket(own[2], deadline_in(std::chrono::seconds(60))));

  const bj::value rescan = gate.ask("topology.rescan", nullptr).at("result");
  EXPECT_EQ(rescan.at("new_capabilities_registered"), 0) << bj::serialize(rescan);
  const auto lists_none_of_them = [&](const bj::value& vantles) {
    ASSERT_NE(scanned_entry(vantles, lyr_socket), nullptr) << bj::serialize(vantles);
    for (const auto& socket : own) {
      EXPECT_EQ(scanned_entry(vantles, socket), nullptr) << socket << bj::serialize(vantles);
      EXPECT_EQ(scanned_entry(vantles, "unix://" + socket), nullptr)
          << socket << bj::serialize(vantles);
    }
    EXPECT_EQ(scanned_entry(vantles, stranger_socket), nullptr) << bj::serialize(vantles);
    const std::string text = bj::serialize(vantles);
    EXPECT_EQ(text.find("strangeness"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"neural\""), std::string::npos) << text;
  };
  lists_none_of_them(gate.ask("topology.get", nullptr).at("result").at("vantles"));
  lists_none_of_them(gate.ask("topology.vantles", nullptr).at("result").at("vantles"));
  (void)gate.ask("topology.proprioception", nullptr);
  (void)gate.ask("topology.metrics", nullptr);

  const std::vector<std::string> lines = gate.log_lines_through("\x01", std::chrono::seconds(3));
  for (const auto& line : lines) {
    for (const auto& socket : own) EXPECT_EQ(line.find(socket), std::string::npos) << line;
    EXPECT_EQ(line.find("tarpc connection failed"), std::string::npos) << line;
  }
  if (!as_root) GTEST_SKIP() << "a socket of another user needs root to be made";
}

// A gate left alone through its start-up discovery and the first background sweep (and the mode
// watcher's probes between them) never connects to its own HTTP API socket, which would drop the
// connection as unsignalled and log it as an error.
TEST(TopologyE2e, AnIdleGateNeverProbesItsOwnHttpApi) {
  TempDir dir;
  PrivateServer gate(
      dir.path(),
      {.family_id = "fam1", .log_filter = "info", .env = {{"HALVEX_ZRQN_ENFORCE", "0"}}});
  std::vector<std::string> lines =
      gate.log_lines_through("Auto-discovery", std::chrono::seconds(60));
  ASSERT_FALSE(lines.empty());
  ASSERT_NE(lines.back().find("Auto-discovery"), std::string::npos) << "no start-up discovery";
  const auto sweep = gate.log_lines_through("Auto-discovery", std::chrono::seconds(90));
  ASSERT_FALSE(sweep.empty());
  ASSERT_NE(sweep.back().find("Auto-discovery"), std::string::npos) << "no discovery sweep";
  lines.insert(lines.end(), sweep.begin(), sweep.end());
  for (const auto& line : lines) EXPECT_EQ(line.find("REJECTED"), std::string::npos) << line;
}

// Anyone who can write the socket directory can leave a FIFO where a vantle's pid file goes. The
// scans pass it over with a null pid, and the server goes on answering everything else.
TEST(TopologyE2e, AFifoInPlaceOfAPidFileGivesANullPidAndHoldsNothingUp) {
  TempDir dir;
  const fs::path run = dir.path() / "run";
  fs::create_directories(run);
  fs::create_directories(dir.path() / "graphs");
  const std::string fer_socket = (run / "fer-fam1.sock").string();
  ChildProcess fer = start_standin("ferrox", fer_socket);
  ASSERT_EQ(::mkfifo((run / "fer-fam1.pid").c_str(), 0600), 0);

  PrivateServer gate(
      dir.path(),
      {.family_id = "fam1", .log_filter = "off", .env = {{"HALVEX_ZRQN_ENFORCE", "0"}}});
  // More scans than the blocking pool has threads: none of them may keep one.
  for (const char* method : {"topology.vantles", "topology.get", "topology.vantles"}) {
    SCOPED_TRACE(method);
    const bj::value result = gate.ask(method, nullptr).at("result");
    const auto* fer_entry = scanned_entry(result.at("vantles"), fer_socket);
    ASSERT_NE(fer_entry, nullptr) << bj::serialize(result);
    EXPECT_TRUE(fer_entry->at("pid").is_null()) << bj::serialize(*fer_entry);
  }
  const bj::value graphs = gate.ask("graph.list", nullptr);
  EXPECT_TRUE(graphs.as_object().contains("result")) << bj::serialize(graphs);
}

}  // namespace
}  // namespace halvex::test_support
