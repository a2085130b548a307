// The routing agents inside a real `halvex neural-api`: an empty registry at start, lookup misses
// as replies or as errors, and an auto-meld of a family snapshot whose collective agent plans a
// call to the local vantle.

#include "e2e/private_server.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace halvex::test_support {
namespace {

namespace bj = boost::json;

PrivateServerOptions agent_server() {
  return {.family_id = "fam", .log_filter = "info", .env = {{"HALVEX_ZRQN_ENFORCE", "false"}}};
}

// g1 is this gate with a healthy ferrox; g2 answered but runs nothing.
constexpr const char* kSnapshot = R"({
  "family_id": "fam", "snapshot_at": "2026-01-01T00:00:00+00:00",
  "gates": [
    {"gate_id": "g1", "address": "local", "is_local": true, "reachable": true,
     "vantles": [{"name": "ferrox", "healthy": true, "version": "1.0"}],
     "compute": {"gpus": [], "ram_gb": 16, "cpu_cores": 4}, "models": [], "load": 0.5,
     "bond_type": "Covalent"},
    {"gate_id": "g2", "address": "10.0.0.2", "is_local": false, "reachable": true,
     "vantles": [], "compute": {"gpus": [], "ram_gb": 8, "cpu_cores": 2}, "models": [],
     "load": 0, "bond_type": "Covalent"}],
  "collective": {"total_gpus": 0, "gpus": [], "total_ram_gb": 24, "total_models": 0,
                 "models": [], "capabilities": ["crypto"]}})";

TEST(AgentE2e, AnEmptyRegistryAnswersMissesAsRepliesOrErrors) {
  TempDir dir;
  PrivateServer server(dir.path(), agent_server());
  EXPECT_EQ(server.ask("agent.list", nullptr).at("result"),
            bj::parse(R"({"agents":[],"count":0})"));
  EXPECT_EQ(server.ask("agent.get", bj::parse(R"({"name":"x"})")).at("result"),
            bj::parse(R"({"error":"Agent 'x' not found"})"));
  EXPECT_EQ(server.ask("agent.split", bj::parse(R"({"agent":"x","gate_id":"g"})")).at("error"),
            bj::parse(R"({"code":-32603,"message":"Internal error: Agent 'x' not found"})"));
  EXPECT_EQ(server.ask("agent.get", nullptr).at("error").at("message"),
            "Internal error: Missing params");
}

TEST(AgentE2e, AutoMeldBuildsACollectiveThatPlansLocalCalls) {
  TempDir dir;
  PrivateServer server(dir.path(), agent_server());
  EXPECT_EQ(server.ask("agent.auto_meld", bj::parse(kSnapshot)).at("result"),
            bj::parse(R"({"agents_created":3,"auto_melded":true,"family_id":"fam"})"));
  EXPECT_TRUE(server.await_log_line(
      R"(Registering agent 'collective' (family: fam, gates: ["g1", "g2"]))"));

  const auto planned =
      server.ask("agent.route", bj::parse(R"({"agent":"collective","capability":"crypto"})"))
          .at("result");
  EXPECT_EQ(planned.at("dispatch"),
            bj::parse(R"({"method":"crypto.call","target":"ferrox-fam.sock",)"
                      R"("transport":"unix_socket"})"));
  EXPECT_EQ(planned.at("routed"), true);
  EXPECT_EQ(server.ask("agent.list", nullptr).at("result").at("count"), 3);
}

}  // namespace
}  // namespace halvex::test_support
