// The routing agents inside a real `halvex neural-api`: an empty registry at start, lookup misses
// as replies or as errors, an auto-meld of a family snapshot whose collective agent plans a call
// to the local vantle, large agents changed while other connections and a stop are served, a
// registry bounded in the memory its agents hold, and changes of one agent sent at once, each
// of which succeeds.

#include "e2e/private_server.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace halvex::test_support {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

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
      // A variant named twice as the one member of its object is two members, as two names are.
      {"agent.create",
       R"({"name":"so","family_id":"f","gates":[],"routing_table":{},)"
       R"("state":{"Active":null,"Active":null}})",
       R"({"error":{"code":-32603,"message":"Internal error: PlasmodiumAgent.state: invalid )"
       R"(value: map, expected map with a single key"}})"},
      {"agent.create",
       R"({"name":"so","family_id":"f","gates":[],"routing_table":{},)"
       R"("state":{"Active":null,"Split":null}})",
       R"({"error":{"code":-32603,"message":"Internal error: PlasmodiumAgent.state: invalid )"
       R"(value: map, expected map with a single key"}})"},
      {"agent.auto_meld",
       R"({"family_id":"a","snapshot_at":"t","gates":[{"gate_id":"g1","address":"local","is_local":true,)"
       R"("reachable":true,"vantles":[],"compute":{"gpus":[],"ram_gb":1,"cpu_cores":1},"models":[],)"
       R"("load":0,"bond_type":{"Weak":null,"Weak":null}}],"collective":{"total_gpus":0,"gpus":[],)"
       R"("total_ram_gb":0,"total_models":0,"models":[],"capabilities":[]}})",
       R"({"error":{"code":-32603,"message":"Internal error: PlasmodiumState.gates: GateInfo.bond_type: )"
       R"(invalid value: map, expected map with a single key"}})"},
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

// {"name":name,"family_id":"fam","gates":[gates...],"routing_table":{...},"state":"Active"} with
// `count` gates named prefix0, prefix1 ..., written as text: a value of that size is slow to build.
std::string wide_agent(const std::string& name, const std::string& prefix, std::size_t count,
                       const std::string& routing_table = "{}") {
  std::string text = R"({"name":")" + name + R"(","family_id":"fam","gates":[)";
  text.reserve(text.size() + count * (prefix.size() + 10));
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text.push_back(',');
    text += '"' + prefix + std::to_string(i) + '"';
  }
  return text + R"(],"routing_table":)" + routing_table + R"(,"state":"Active"})";
}

std::string request_line(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
}

// One loop serves every connection, so that a request that held it would hold every other.
PrivateServerOptions one_loop_server() {
  return {.family_id = "fam",
          .env = {{"HALVEX_ZRQN_ENFORCE", "false"}, {"HALVEX_WORKER_THREADS", "1"}}};
}

// 60,000 routes make a split that once sorted its list again after each route take more than a
// minute; 9,000 gates of four vantles an auto-meld that once searched and sorted the growing
// collective at each meld.
constexpr std::size_t kRoutes = 60'000;
constexpr std::size_t kGates = 9'000;

// Each change of a large agent (or a large snapshot) runs while a connection opened after it was
// sent is accepted and answered first; the change then answers as it should. A stop asked for
// while one runs ends the server.
TEST(AgentE2e, LargeAgentsChangeWhileOtherConnectionsAreAnswered) {
  // 60,000 routes on g2 under one capability, and one on g1.
  std::string routes = R"({"c":[{"gate_id":"g1","vantle":"v","socket":"s","is_local":true,)"
                       R"("priority":0})";
  for (std::size_t i = 0; i < kRoutes; ++i) {
    routes += R"(,{"gate_id":"g2","vantle":"v)" + std::to_string(i) +
              R"(","socket":"s","is_local":false,"priority":)" + std::to_string(i % 7) + "}";
  }
  routes += "]}";
  // 9,000 reachable gates of four vantles each.
  std::string snapshot = R"({"family_id":"fam","snapshot_at":"t","gates":[)";
  for (std::size_t i = 0; i < kGates; ++i) {
    if (i > 0) snapshot.push_back(',');
    snapshot += R"({"gate_id":"g)" + std::to_string(i) +
                R"(","address":"10.0.0.1","is_local":false,"reachable":true,"vantles":[)"
                R"({"name":"v1","healthy":true},{"name":"v2","healthy":true},)"
                R"({"name":"v3","healthy":true},{"name":"v4","healthy":true}],)"
                R"("compute":{"gpus":[],"ram_gb":1,"cpu_cores":1},"models":[],"load":0,)"
                R"("bond_type":"Covalent"})";
  }
  snapshot += R"(],"collective":{"total_gpus":0,"gpus":[],"total_ram_gb":0,"total_models":0,)"
              R"("models":[],"capabilities":[]}})";

  struct Case {
    std::string name;
    std::string setup;  // an agent to create first, when not empty
    std::string method;
    std::string params;
    std::function<void(const PrivateServer&, const bj::value& result)> check;
  };
  const std::vector<Case> cases = {
      {"split", wide_agent("routed", "g", 3, routes), "agent.split",
       R"({"agent":"routed","gate_id":"g2"})",
       [](const PrivateServer& server, const bj::value& result) {
         EXPECT_EQ(result, bj::parse(R"({"new_agent":"routed-g2","split":true})"));
         const bj::value split_off =
             server.ask("agent.get", bj::object{{"name", "routed-g2"}}).at("result");
         const auto& list = split_off.at("routing_table").at("c").as_array();
         ASSERT_EQ(list.size(), kRoutes);
         // Ascending priority, the order they came in among equals.
         EXPECT_EQ(list[0].at("vantle"), "v0");
         EXPECT_EQ(list[1].at("vantle"), "v7");
         EXPECT_EQ(list[kRoutes - 1].at("priority"), 6);
       }},
      {"meld", wide_agent("wide", "g", 250'000), "agent.meld",
       R"({"target":"wide","source":"wide"})",
       [](const PrivateServer& server, const bj::value& result) {
         EXPECT_EQ(result, bj::parse(R"({"melded":true,"target":"wide"})"));
         const bj::value melded = server.ask("agent.get", bj::object{{"name", "wide"}});
         EXPECT_EQ(melded.at("result").at("gates").as_array().size(), 250'000u);
         EXPECT_EQ(melded.at("result").at("state"), "Melded");
       }},
      {"auto_meld", "", "agent.auto_meld", snapshot,
       [](const PrivateServer& server, const bj::value& result) {
         EXPECT_EQ(result.at("agents_created"), kGates + 1);
         const bj::value collective =
             server.ask("agent.get", bj::object{{"name", "collective"}}).at("result");
         EXPECT_EQ(collective.at("gates").as_array().size(), kGates);
         EXPECT_EQ(collective.at("routing_table").at("v3").as_array().size(), kGates);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PrivateServer server(dir.path(), one_loop_server());
    if (!c.setup.empty()) {
      auto creating = LineClient::connect_unix(server.socket()).value();
      ASSERT_TRUE(creating.send_line(request_line("agent.create", c.setup)));
      const auto created = creating.read_line(300s).value();
      ASSERT_TRUE(created);
      ASSERT_TRUE(bj::parse(*created).as_object().contains("result")) << *created;
    }

    auto changing = LineClient::connect_unix(server.socket()).value();
    ASSERT_TRUE(changing.send_line(request_line(c.method, c.params)));
    auto second = LineClient::connect_unix(server.socket()).value();
    const bj::value health = second.call("health", bj::object{}, 300s).value();
    EXPECT_TRUE(health.as_object().contains("result")) << health;
    EXPECT_FALSE(changing.input_waiting()) << "the change was answered first";

    const auto line = changing.read_line(300s).value();
    ASSERT_TRUE(line);
    const bj::value answer = bj::parse(*line);
    ASSERT_TRUE(answer.as_object().contains("result")) << *line;
    c.check(server, answer.at("result"));

    // Asked to stop while the same change runs again, the server ends.
    auto again = LineClient::connect_unix(server.socket()).value();
    ASSERT_TRUE(again.send_line(request_line(c.method, c.params)));
    EXPECT_TRUE(server.stop(60s).has_value()) << "the server did not stop on SIGTERM";
  }
}

// An agent holds at most 16 MiB and all of them at most 64 MiB: a larger agent, a meld that
// would make one, and an agent past the table's bytes are refused with what was passed, and the
// server goes on serving what it holds.
TEST(AgentE2e, TheRegistryIsBoundedInTheMemoryItsAgentsHold) {
  TempDir dir;
  PrivateServer server(dir.path(), one_loop_server());
  const auto ask = [&](const std::string& method, const std::string& params) {
    auto client = LineClient::connect_unix(server.socket()).value();
    EXPECT_TRUE(client.send_line(request_line(method, params)));
    const auto line = client.read_line(300s).value();
    return line ? bj::parse(*line) : bj::value("no answer");
  };
  const auto refusal = [](const bj::value& answer) {
    return std::string(answer.at("error").at("message").as_string());
  };

  // 560,000 gates hold more than 17 MB; 480,000 hold about 15 MB.
  const std::string too_large = refusal(ask("agent.create", wide_agent("huge", "h", 560'000)));
  EXPECT_TRUE(too_large.starts_with("Internal error: Agent 'huge' is too large: ")) << too_large;
  EXPECT_TRUE(too_large.ends_with(" bytes, at most 16777216")) << too_large;

  for (int i = 1; i <= 4; ++i) {
    const std::string name = "big" + std::to_string(i);
    const bj::value created = ask("agent.create", wide_agent(name, name + "-", 480'000));
    ASSERT_EQ(created.at("result"), (bj::object{{"created", name}})) << created;
  }
  const std::string melded = refusal(ask("agent.meld", R"({"target":"big1","source":"big2"})"));
  EXPECT_TRUE(melded.starts_with("Internal error: Agent 'big1' is too large: ")) << melded;
  // The table is not full (a small agent still fits): it would be over its bound.
  const std::string over = refusal(ask("agent.create", wide_agent("big5", "big5-", 480'000)));
  EXPECT_TRUE(over.starts_with(
      "Internal error: Agent registry would be over its bound of 67108864 bytes of agents ("))
      << over;
  EXPECT_TRUE(over.ends_with(" bytes held)")) << over;

  // A small agent still fits, and what is held is still served.
  EXPECT_EQ(ask("agent.create", wide_agent("small", "s", 2)).at("result"),
            (bj::object{{"created", "small"}}));
  EXPECT_EQ(server.ask("agent.get", bj::object{{"name", "big1"}})
                .at("result")
                .at("gates")
                .as_array()
                .size(),
            480'000u);
  EXPECT_TRUE(server.ask("health", bj::object{}).as_object().contains("result"));
  EXPECT_EQ(ask("agent.remove", R"({"name":"big2"})").at("result"),
            (bj::object{{"removed", true}}));
  EXPECT_EQ(ask("agent.create", wide_agent("big5", "big5-", 480'000)).at("result"),
            (bj::object{{"created", "big5"}}));
}

// Melds into one target and splits of one agent, sent at once on connections of their own, all
// succeed: each change waits for the one before it, none is refused for having run beside
// another, and the agents hold every one of them afterwards.
TEST(AgentE2e, ChangesOfOneAgentSentAtOnceAllSucceed) {
  TempDir dir;
  PrivateServer server(dir.path(),
                       {.family_id = "fam",
                        .env = {{"HALVEX_ZRQN_ENFORCE", "false"}, {"HALVEX_WORKER_THREADS", "4"}}});
  const auto create = [&](const std::string& agent) {
    const bj::value created = server.ask("agent.create", bj::parse(agent));
    ASSERT_TRUE(created.as_object().contains("result")) << created;
  };
  // A route of capability `c` on each gate, so that every change moves routes too; `bulk` more
  // gates without routes make each change long enough for the others to come while it runs.
  const auto routed = [](const std::string& name, const std::vector<std::string>& gates,
                         std::size_t bulk = 0) {
    bj::array routes;
    bj::array gate_list;
    for (const auto& gate : gates) {
      gate_list.push_back(bj::value(gate));
      routes.push_back(bj::object{{"gate_id", gate},
                                  {"vantle", "v"},
                                  {"socket", gate + ".sock"},
                                  {"is_local", false},
                                  {"priority", 1}});
    }
    for (std::size_t i = 0; i < bulk; ++i)
      gate_list.push_back(bj::value("bulk" + std::to_string(i)));
    return bj::serialize(bj::object{{"name", name},
                                    {"family_id", "fam"},
                                    {"gates", std::move(gate_list)},
                                    {"routing_table", bj::object{{"c", std::move(routes)}}},
                                    {"state", "Active"}});
  };
  // Sends every request on a connection of its own, all connected first, before reading any
  // answer.
  const auto all_at_once = [&](const std::string& method, const std::vector<bj::object>& params) {
    std::vector<LineClient> clients;
    std::vector<std::string> lines;
    for (const auto& one : params) {
      clients.push_back(LineClient::connect_unix(server.socket()).value());
      lines.push_back(request_line(method, bj::serialize(one)));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_TRUE(clients[i].send_line(lines[i]));
    std::vector<bj::value> answers;
    for (auto& client : clients) {
      const auto line = client.read_line(120s).value();
      answers.push_back(line ? bj::parse(*line) : bj::value("no answer"));
    }
    return answers;
  };

  constexpr std::size_t kBulk = 100'000;
  constexpr int kMelds = 20;
  create(routed("target", {"t"}, kBulk));
  std::vector<bj::object> melds;
  for (int i = 0; i < kMelds; ++i) {
    const std::string source = "s" + std::to_string(i);
    create(routed(source, {"gs" + std::to_string(i)}));
    melds.push_back(bj::object{{"target", "target"}, {"source", source}});
  }
  for (const bj::value& answer : all_at_once("agent.meld", melds)) {
    EXPECT_EQ(answer.as_object().if_contains("result") ? answer.at("result") : answer,
              bj::parse(R"({"melded":true,"target":"target"})"));
  }
  const bj::value target = server.ask("agent.get", bj::object{{"name", "target"}}).at("result");
  EXPECT_EQ(target.at("gates").as_array().size(), 1u + kBulk + kMelds);
  EXPECT_EQ(target.at("routing_table").at("c").as_array().size(), 1u + kMelds);

  constexpr int kSplits = 24;
  std::vector<std::string> gates;
  std::vector<bj::object> splits;
  for (int i = 0; i < kSplits; ++i) {
    gates.push_back("g" + std::to_string(i));
    splits.push_back(bj::object{{"agent", "wide"}, {"gate_id", gates.back()}});
  }
  create(routed("wide", gates, kBulk));
  const std::vector<bj::value> answers = all_at_once("agent.split", splits);
  for (int i = 0; i < kSplits; ++i) {
    const bj::value& answer = answers[i];
    EXPECT_EQ(answer.as_object().if_contains("result") ? answer.at("result") : answer,
              (bj::object{{"new_agent", "wide-" + gates[i]}, {"split", true}}));
    const bj::value split_off =
        server.ask("agent.get", bj::object{{"name", "wide-" + gates[i]}}).at("result");
    EXPECT_EQ(split_off.as_object().if_contains("gates") ? split_off.at("gates") : split_off,
              (bj::array{bj::value(gates[i])}));
  }
  const bj::value wide = server.ask("agent.get", bj::object{{"name", "wide"}}).at("result");
  EXPECT_EQ(wide.at("gates").as_array().size(), kBulk);
  EXPECT_EQ(wide.at("gates").as_array().front(), "bulk0");
  EXPECT_EQ(wide.at("routing_table").at("c"), bj::array());
  EXPECT_EQ(server.ask("agent.list", nullptr).at("result").at("count"), 1 + kMelds + 1 + kSplits);
}

}  // namespace
}  // namespace halvex::test_support
