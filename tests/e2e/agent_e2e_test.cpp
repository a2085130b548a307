// The routing agents inside a real `halvex neural-api`: an empty registry at start, lookup misses
// as replies or as errors, and an auto-meld of a family snapshot whose collective agent plans a
// call to the local vantle.

#include "e2e/private_server.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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

// The answer to one request line sent as written: a JSON value cannot hold a member twice.
bj::value ask_text(const PrivateServer& server, const std::string& line) {
  auto client = LineClient::connect_unix(server.socket());
  if (!client || !client->send_line(line)) return "no connection";
  auto answer = client->read_line(std::chrono::seconds(60));
  if (!answer || !*answer) return "no answer";
  return bj::parse(**answer);
}

// A member of an agent or of a snapshot given twice is refused by name, at any depth of the
// records; a name repeated in a map (capabilities, metadata) keeps its last value, and other
// agent methods read their parameters as before.
TEST(AgentE2e, AMemberGivenTwiceInARecordIsRefusedByName) {
  TempDir dir;
  PrivateServer server(dir.path(), agent_server());
  const std::string route =
      R"({"gate_id":"g1","vantle":"v","socket":"s","is_local":true,"priority":1,"metadata":{}})";
  struct Case {
    std::string method;
    std::string params;
    std::string answer;  // the whole answer less its id
  };
  const std::vector<Case> cases = {
      {"agent.create",
       R"({"name":"n","name":"m","family_id":"f","gates":[],"routing_table":{},"state":"Active"})",
       R"({"error":{"code":-32603,"message":"Internal error: PlasmodiumAgent: duplicate field `name`"}})"},
      {"agent.create",
       R"({"name":"n","family_id":"f","gates":["g1"],"routing_table":{"c":[{"gate_id":"g1",)"
       R"("vantle":"v","socket":"s","is_local":true,"priority":1,"priority":2}]},"state":"Active"})",
       R"({"error":{"code":-32603,"message":"Internal error: PlasmodiumAgent.routing_table: )"
       R"(CapabilityRoute: duplicate field `priority`"}})"},
      {"agent.auto_meld",
       R"({"family_id":"a","gates":[],"snapshot_at":"t","family_id":"b","collective":{"total_gpus":0,)"
       R"("gpus":[],"total_ram_gb":0,"total_models":0,"models":[],"capabilities":[]}})",
       R"({"error":{"code":-32603,"message":"Internal error: PlasmodiumState: duplicate field `family_id`"}})"},
      {"agent.auto_meld",
       R"({"family_id":"a","snapshot_at":"t","gates":[{"gate_id":"g1","address":"local","is_local":true,)"
       R"("reachable":true,"vantles":[{"name":"x","healthy":true,"name":"y"}],"compute":{"gpus":[],)"
       R"("ram_gb":1,"cpu_cores":1},"models":[],"load":0,"bond_type":"Covalent"}],"collective":{)"
       R"("total_gpus":0,"gpus":[],"total_ram_gb":0,"total_models":0,"models":[],"capabilities":[]}})",
       R"({"error":{"code":-32603,"message":"Internal error: PlasmodiumState.gates: GateInfo.vantles: )"
       R"(VantleStatus: duplicate field `name`"}})"},
      {"agent.auto_meld",
       R"({"family_id":"a","snapshot_at":"t","gates":[],"collective":{"total_gpus":0,"gpus":[],)"
       R"("total_ram_gb":0,"total_models":0,"total_models":0,"models":[],"capabilities":[]}})",
       R"({"error":{"code":-32603,"message":"Internal error: PlasmodiumState.collective: )"
       R"(CollectiveCapabilities: duplicate field `total_models`"}})"},
      {"agent.create",
       R"({"name":"kept","family_id":"f","gates":["g1"],"routing_table":{"c":[],"c":[)" + route +
           R"(]},"state":"Active"})",
       R"({"result":{"created":"kept"}})"},
      {"agent.resolve", R"({"agent":"none","agent":"kept","capability":"c"})",
       R"({"result":{"gate_id":"g1","is_local":true,"metadata":{},"priority":1,"socket":"s",)"
       R"("vantle":"v"}})"},
  };
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                             c.method + R"(","params":)" + c.params + "}";
    bj::value answer = ask_text(server, line);
    EXPECT_EQ(answer.at("id"), id) << bj::serialize(answer);
    answer.as_object().erase("id");
    answer.as_object().erase("jsonrpc");
    EXPECT_EQ(answer, bj::parse(c.answer)) << line;
  }
  // Nothing was stored by the refused requests: "m" above all.
  EXPECT_EQ(server.ask("agent.list", nullptr).at("result").at("count"), 1);
}

}  // namespace
}  // namespace halvex::test_support
