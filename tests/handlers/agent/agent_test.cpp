/*
 * Drives the agent methods end to end: JSON text is parsed, passed to `handle_agent`, and the
 * reply or error text is compared with the exact wording expected. Two tests also call
 * `build_collective_agents` directly, to look at the agents it derives from a snapshot before
 * anything is registered. State lives in one registry per test, so the steps inside a test build
 * on each other and their order matters, while separate tests do not see each other's agents. The
 * snapshot text built here feeds both the direct calls and `agent.auto_meld`.
 */
#include "handlers/agent/agent_handlers.hpp"

#include "base/log_targets.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::agent_handlers {
namespace {

namespace bj = boost::json;
using types::AgentState;

// g1 local with a healthy ferrox and a healthy storage vantle; g2 remote with the same, its
// ferrox unhealthy; g3 unreachable. `gpus1` and `gpus2` are the gates' GPU arrays.
std::string snapshot(const std::string& gpus1 = "[]", const std::string& gpus2 = "[]",
                     bool g2_reachable = true) {
  // Splices its arguments into the text unescaped: `id` and `address` land inside quotes, while
  // `vantles` and `gpus` must already be valid JSON arrays.
  const auto gate = [](const std::string& id, const std::string& address, bool local,
                       bool reachable, const std::string& vantles, const std::string& gpus) {
    return R"({"gate_id":")" + id + R"(","address":")" + address + R"(","is_local":)" +
           (local ? "true" : "false") + R"(,"vantles":)" + vantles + R"(,"compute":{"gpus":)" +
           gpus + R"(,"ram_gb":64,"cpu_cores":8},"models":[],)" + R"("load":0.1,"reachable":)" +
           (reachable ? "true" : "false") + R"(,"bond_type":"Covalent"})";
  };
  // The collective totals stay at zero whatever GPUs are passed in, so priorities that vary with
  // `gpus1` and `gpus2` must come from each gate's own compute block.
  return R"({"family_id":"fam","snapshot_at":"t","gates":[)" +
         gate("g1", "local", true, true,
              R"([{"name":"ferrox","healthy":true},{"name":"corlath","healthy":true},)"
              R"({"name":"mystery","healthy":true}])",
              gpus1) +
         "," +
         gate("g2", "10.0.0.2", false, g2_reachable,
              R"([{"name":"ferrox","healthy":false},{"name":"corlath","healthy":true}])", gpus2) +
         "," +
         gate("g3", "10.0.0.3", false, false, R"([{"name":"corlath","healthy":true}])", "[]") +
         R"(],"collective":{"total_gpus":0,"gpus":[],"total_ram_gb":0,"total_models":0,)"
         R"("models":[],"capabilities":[]}})";
}

// GoogleTest constructs a new fixture for each test, so every test starts with its own handlers
// and its own log capture.
class Agents : public ::testing::Test {
 protected:
  // On an unexpected error the test is marked failed and a JSON null comes back, so the caller's
  // comparison still runs. The message is streamed only when the expectation fails, which is why
  // reading `error()` there is fine.
  bj::value call(const std::string& method, const std::string& params = "null") {
    auto answer = ask(method, params);
    EXPECT_TRUE(answer) << method << ": " << answer.error().message();
    return answer ? *answer : bj::value();
  }
  // The mirror of `call`: an unexpected success yields an empty string, which then also fails a
  // comparison with an expected error text.
  std::string failure(const std::string& method, const std::string& params = "null") {
    auto answer = ask(method, params);
    EXPECT_FALSE(answer) << method << " " << params;
    return answer ? std::string() : answer.error().message();
  }
  // The io_context is new for each request, so what carries over from one request to the next is
  // held in `handlers_`. The default text "null" parses to a JSON null, which the methods that
  // need parameters report as "Missing params".
  base::Result<bj::value> ask(const std::string& method, const std::string& params) {
    boost::asio::io_context io;
    auto document = json::read_document(params, {.duplicates = json::Duplicates::kRecord});
    return test_support::run(io, handle_agent(handlers_, method, std::move(document).value()));
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) out.push_back(line.message);
    return out;
  }

  AgentHandlers handlers_;
  test_logs::LogCapture log_{std::string(base::log_targets::kAgents)};
};

// `agent.list` accepts absent parameters, unlike the methods in the table.
TEST_F(Agents, MissingParamsAndParametersAreErrors) {
  EXPECT_EQ(call("agent.list"), bj::parse(R"({"agents":[],"count":0})"));
  EXPECT_EQ(call("agent.list", "{}"), bj::parse(R"({"agents":[],"count":0})"));
  // Several rows pin the order of the checks. A JSON array counts as params present but name
  // missing, and a name of the wrong type counts as missing. When neither meld agent exists, the
  // source is the one reported.
  const struct {
    const char* method;
    const char* params;
    const char* error;
  } cases[] = {
      {"agent.create", "null", "Missing params"},
      {"agent.auto_meld", "null", "Missing params"},
      {"agent.get", "null", "Missing params"},
      {"agent.get", R"({"name":7})", "Missing agent name"},
      {"agent.get", R"(["x"])", "Missing agent name"},
      {"agent.remove", "{}", "Missing agent name"},
      {"agent.meld", R"({"source":"b"})", "Missing target agent"},
      {"agent.meld", R"({"target":"a"})", "Missing source agent"},
      {"agent.meld", R"({"target":"a","source":"b"})", "Source agent 'b' not found"},
      {"agent.split", R"({"gate_id":"g"})", "Missing agent name"},
      {"agent.split", R"({"agent":"x"})", "Missing gate_id"},
      {"agent.split", R"({"agent":"x","gate_id":"g"})", "Agent 'x' not found"},
      {"agent.resolve", R"({"agent":"x"})", "Missing capability"},
      {"agent.route", R"({"agent":"x"})", "Missing capability domain"},
      {"agent.route", R"({"capability":"c"})", "Missing agent name"},
      {"agent.teleport", "{}", "Unknown agent method: agent.teleport"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.method, c.params), c.error) << c.method;

  // Lookup misses that are replies, not errors.
  EXPECT_EQ(call("agent.get", R"({"name":"x"})"), bj::parse(R"({"error":"Agent 'x' not found"})"));
  // An unknown agent is not singled out here: it gives the same reply as a missing route, whereas
  // `agent.split` and `agent.get` name the agent.
  EXPECT_EQ(call("agent.resolve", R"({"agent":"x","capability":"c"})"),
            bj::parse(R"({"error":"No route found"})"));
  EXPECT_EQ(call("agent.remove", R"({"name":"x"})"), bj::parse(R"({"removed":false})"));
}

TEST_F(Agents, CreateReplacesMeldAndSplitWorkInPlace) {
  // The two crypto routes belong to different gates, so splitting off g2 must carry one away and
  // leave the other. Their `is_local` flags differ as well, which later decides the transport.
  const char* a =
      R"({"name":"a","family_id":"f","gates":["g1","g2"],"state":"Active","routing_table":)"
      R"({"crypto":[{"gate_id":"g1","vantle":"ferrox","socket":"s1","is_local":true,"priority":0,)"
      R"("metadata":{}},{"gate_id":"g2","vantle":"ferrox","socket":"s2","is_local":false,)"
      R"("priority":10,"metadata":{}}]}})";
  const char* b = R"({"name":"b","family_id":"f","gates":["g3"],"state":"Active",)"
                  R"("routing_table":{}})";
  // The same name is created twice on purpose: the second call replaces the first, so with "a"
  // added the count is 2, not 3.
  EXPECT_EQ(call("agent.create", b), bj::parse(R"({"created":"b"})"));
  EXPECT_EQ(call("agent.create", b), bj::parse(R"({"created":"b"})"));
  EXPECT_EQ(call("agent.create", a), bj::parse(R"({"created":"a"})"));
  EXPECT_EQ(call("agent.list").at("count"), 2);
  EXPECT_EQ(messages().at(0), R"(Registering agent 'b' (family: f, gates: ["g3"]))");
  // A document without `state` is refused with an error that mentions the field, and "c" is not
  // stored; the count of 3 after the split depends on that.
  EXPECT_NE(failure("agent.create", R"({"name":"c","family_id":"f","gates":[],)"
                                    R"("routing_table":{}})")
                .find("state"),
            std::string::npos);

  EXPECT_EQ(failure("agent.meld", R"({"target":"zz","source":"b"})"),
            "Target agent 'zz' not found");
  // The target's gates are extended with the source's, [g1,g2] plus [g3], and the source stays
  // registered unchanged, as the check on "b" shows.
  EXPECT_EQ(call("agent.meld", R"({"target":"a","source":"b"})"),
            bj::parse(R"({"melded":true,"target":"a"})"));
  const auto melded = call("agent.get", R"({"name":"a"})");
  EXPECT_EQ(melded.at("gates"), bj::parse(R"(["g1","g2","g3"])"));
  EXPECT_EQ(melded.at("state"), "Melded");
  EXPECT_EQ(call("agent.get", R"({"name":"b"})").at("state"), "Active");

  // The new agent is named from the agent and the gate, "a" and "g2" giving "a-g2". It joins "a"
  // and "b", hence the count of 3.
  EXPECT_EQ(call("agent.split", R"({"agent":"a","gate_id":"g2"})"),
            bj::parse(R"({"new_agent":"a-g2","split":true})"));
  EXPECT_EQ(call("agent.list").at("count"), 3);
  // g2 has already left "a", so repeating the split is a reply with a null agent, not an error.
  EXPECT_EQ(call("agent.split", R"({"agent":"a","gate_id":"g2"})"),
            bj::parse(R"({"new_agent":null,"split":false})"));
  // The g2 route moved with the split. It is not local, so the dispatch uses `mesh_relay`, and the
  // method is the capability and operation joined: "crypto.sign".
  EXPECT_EQ(call("agent.route", R"({"agent":"a-g2","capability":"crypto","operation":"sign"})"),
            bj::parse(R"({"agent":"a-g2","capability":"crypto","dispatch":{"method":)"
                      R"("crypto.sign","target":"s2","transport":"mesh_relay"},)"
                      R"("operation":"sign","route":{"gate_id":"g2","is_local":false,)"
                      R"("socket":"s2","vantle":"ferrox"},"routed":true})"));
  // Without an operation the method falls back to "call", and the remaining g1 route is local, so
  // it goes over `unix_socket`.
  EXPECT_EQ(call("agent.route", R"({"agent":"a","capability":"crypto"})").at("dispatch"),
            bj::parse(R"({"method":"crypto.call","target":"s1","transport":"unix_socket"})"));
  EXPECT_EQ(call("agent.route", R"({"agent":"b","capability":"crypto"})"),
            bj::parse(R"({"agent":"b","capability":"crypto","error":)"
                      R"("No route for capability 'crypto' in agent 'b'","routed":false})"));

  EXPECT_EQ(call("agent.remove", R"({"name":"a"})"), bj::parse(R"({"removed":true})"));
  EXPECT_EQ(call("agent.remove", R"({"name":"a"})"), bj::parse(R"({"removed":false})"));
}

TEST_F(Agents, TheRegistryIsBoundedButNamesCanBeReplaced) {
  std::vector<types::PlasmodiumAgent> agents;
  // Stops one short of the bound: with 10000 allowed, the names run from n0 to n9998, which is
  // 9999 agents.
  for (std::size_t i = 0; i + 1 < kMaxAgents; ++i) {
    agents.push_back(types::PlasmodiumAgent::make("n" + std::to_string(i), "f", "g1"));
  }
  boost::asio::io_context io;
  // Filling the registry directly spares 9999 separate `agent.create` requests.
  ASSERT_TRUE(test_support::run(io, handlers_.registry->register_all(std::move(agents))));
  // One slot is left: an auto-meld of three agents stores none of them, and the registry is not
  // full.
  EXPECT_EQ(failure("agent.auto_meld", snapshot()),
            "Agent registry would be over its bound of 10000 agents (9999 agents, 3 new)");
  EXPECT_EQ(call("agent.get", R"({"name":"g1"})"),
            bj::parse(R"({"error":"Agent 'g1' not found"})"));

  const auto agent = [](const std::string& name) {
    return R"({"name":")" + name +
           R"(","family_id":"f","gates":["g1","g2"],"state":"Active","routing_table":{}})";
  };
  // Takes the last slot, so the next new name is refused while the existing name "n7" can still be
  // replaced.
  EXPECT_EQ(call("agent.create", agent("last")), bj::parse(R"({"created":"last"})"));
  EXPECT_EQ(failure("agent.create", agent("over")), "Agent registry full: at most 10000 agents");
  EXPECT_EQ(call("agent.create", agent("n7")), bj::parse(R"({"created":"n7"})"));
  // A split that would need a new slot leaves the agent whole.
  EXPECT_EQ(failure("agent.split", R"({"agent":"n7","gate_id":"g2"})"),
            "Agent registry full: at most 10000 agents");
  // Two gates remaining shows that the refused split did not remove g2 from the agent first.
  EXPECT_EQ(call("agent.get", R"({"name":"n7"})").at("gates").as_array().size(), 2u);
}

TEST_F(Agents, CollectivePrioritiesFollowLocalityAndVideoMemory) {
  // The rows sit on the edges of the tiers: 20000 MB gives 0 but 19999 gives 5, 12000 still gives
  // 5, 1 gives 10, and zero memory or no GPU gives 20. The remote gate gets one more in each case,
  // so at equal memory the local gate sorts first.
  const struct {
    std::string gpus;
    std::uint32_t local;
    std::uint32_t remote;
  } cases[] = {
      {R"([{"name":"A","vram_mb":8192,"gate_id":"x"},{"name":"B","vram_mb":24576,"gate_id":"x"}])",
       0, 1},
      {R"([{"name":"A","vram_mb":20000,"gate_id":"x"}])", 0, 1},
      {R"([{"name":"A","vram_mb":19999,"gate_id":"x"}])", 5, 6},
      {R"([{"name":"A","vram_mb":12000,"gate_id":"x"}])", 5, 6},
      {R"([{"name":"A","vram_mb":1,"gate_id":"x"}])", 10, 11},
      {R"([{"name":"A","vram_mb":0,"gate_id":"x"}])", 20, 21},
      {"[]", 20, 21},
  };
  for (const auto& c : cases) {
    auto text = snapshot(c.gpus, c.gpus);
    auto state = types::read_plasmodium_state(bj::parse(text)).value();
    // The snapshot's own vantles yield other capabilities, so both reachable gates are given a
    // healthy "grubwick" to obtain a "compute" route.
    state.gates[0].vantles = {{"grubwick", true, std::nullopt}};
    state.gates[1].vantles = {{"grubwick", true, std::nullopt}};
    const auto agents = build_collective_agents(state).value();
    ASSERT_EQ(agents.size(), 3u);
    const auto& local = agents[0].routing_table.at("compute").at(0);
    const auto& remote = agents[1].routing_table.at("compute").at(0);
    EXPECT_EQ(local.priority, c.local) << c.gpus;
    EXPECT_EQ(remote.priority, c.remote) << c.gpus;
    // Metadata follows the presence of a GPU entry, not its memory: a GPU with 0 MB has the
    // priority of no GPU at all, yet still carries both keys.
    EXPECT_EQ(local.metadata.contains("gpus"), c.gpus != "[]");
    EXPECT_EQ(local.metadata.contains("ram_gb"), c.gpus != "[]");
  }
}

TEST_F(Agents, AutoMeldRegistersGateAgentsThenTheCollective) {
  const auto state = types::read_plasmodium_state(bj::parse(snapshot())).value();
  const auto agents = build_collective_agents(state).value();
  // One agent for each reachable gate plus the collective; g3 is unreachable and contributes
  // nothing, even though its vantle is healthy.
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[0].name, "g1");
  EXPECT_EQ(agents[1].name, "g2");
  const auto& collective = agents[2];
  EXPECT_EQ(collective.name, "collective");
  EXPECT_EQ(collective.gates, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(collective.state, AgentState::Melded);
  // A single meld line for two gates: the collective starts out from g1 and only g2 is melded into
  // it. No registration line appears, because building does not touch the registry.
  EXPECT_EQ(messages(),
            std::vector<std::string>{"Agent 'collective' melded with 'g2': now spans 2 gates"});

  const auto& crypto = agents[0].routing_table.at("crypto").at(0);
  EXPECT_EQ(crypto.socket, "ferrox-fam.sock");
  EXPECT_TRUE(crypto.is_local);
  EXPECT_FALSE(agents[1].routing_table.contains("crypto"));  // unhealthy there
  const auto& remote_storage = agents[1].routing_table.at("storage").at(0);
  // A remote socket carries the gate's address in front of the vantle and family name; the local
  // one above has no prefix.
  EXPECT_EQ(remote_storage.socket, "10.0.0.2:corlath-fam.sock");
  EXPECT_EQ(remote_storage.priority, 10u);
  EXPECT_EQ(remote_storage.metadata.at("gate"), "g2");
  // A vantle name with no known capability is routed under its own name, with priority 0 and no
  // metadata.
  const auto& unknown = agents[0].routing_table.at("mystery").at(0);
  EXPECT_EQ(unknown.priority, 0u);
  EXPECT_TRUE(unknown.metadata.empty());
  // Equal priorities across gates keep the earlier gate first.
  std::vector<std::string> storage_gates;
  for (const auto& route : collective.routing_table.at("storage")) {
    storage_gates.push_back(route.gate_id);
  }
  EXPECT_EQ(storage_gates, (std::vector<std::string>{"g1", "g2"}));

  // One reachable gate: the collective is a renamed copy, not melded.
  const auto single =
      build_collective_agents(
          types::read_plasmodium_state(bj::parse(snapshot("[]", "[]", false))).value())
          .value();
  ASSERT_EQ(single.size(), 2u);
  // Undoing the rename and comparing whole agents covers every field that takes part in equality,
  // not just the ones listed.
  auto renamed = single[1];
  renamed.name = "g1";
  EXPECT_EQ(renamed, single[0]);
  EXPECT_EQ(single[1].state, AgentState::Active);

  // A repeated gate id is spanned once, its routes once.
  auto twice = state;
  // Both entries now have the id g1, so a plain append would give two gates and two crypto routes.
  twice.gates[1] = twice.gates[0];
  const auto repeated = build_collective_agents(twice).value();
  EXPECT_EQ(repeated.back().gates, std::vector<std::string>{"g1"});
  EXPECT_EQ(repeated.back().routing_table.at("crypto").size(), 1u);

  EXPECT_EQ(call("agent.auto_meld", snapshot()),
            bj::parse(R"({"agents_created":3,"auto_melded":true,"family_id":"fam"})"));
  // The second run still reports 3 because it counts the agents it registered, replaced ones
  // included; the list stays at 3.
  EXPECT_EQ(call("agent.auto_meld", snapshot()).at("agents_created"), 3);
  EXPECT_EQ(call("agent.list").at("count"), 3);
  auto none = types::read_plasmodium_state(bj::parse(snapshot())).value();
  none.gates.clear();
  // With no gates there is not even an empty collective, whereas a document lacking the gates
  // field altogether is an error.
  EXPECT_TRUE(build_collective_agents(none).value().empty());
  EXPECT_FALSE(failure("agent.auto_meld", R"({"family_id":"fam"})").empty());
}

}  // namespace
}  // namespace halvex::agent_handlers
