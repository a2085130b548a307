/*
 * Checks how an agent keeps its gates and prioritised routes while it is melded with others,
 * split, written as JSON and read back. Routes are grouped by capability; adding, melding and
 * splitting all work on those lists, and resolving a capability takes the head of its list. The
 * fixture captures the agents' log lines, because a meld or a successful split must also report
 * itself. One test compares melding in turn with a batch that has to be finished before its result
 * is used.
 */
#include "base/log_targets.hpp"
#include "support/log_capture.hpp"
#include "types/registry_records.hpp"
#include "types/types_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::types {
namespace {

using types_testing::parsed;

// Sets only what ordering and matching depend on. The socket plays no part in either, so tests use
// it as a mark that shows which of two matching routes survived.
CapabilityRoute route_of(std::string gate, std::string vantle, std::uint32_t priority,
                         std::string socket = "s") {
  CapabilityRoute route;
  route.gate_id = std::move(gate);
  route.vantle = std::move(vantle);
  route.socket = std::move(socket);
  route.priority = priority;
  return route;
}

// "gate/vantle/priority" of each route of the capability, in list order.
std::vector<std::string> order(const PlasmodiumAgent& agent, const std::string& capability) {
  // Looking up with at() makes an unknown capability throw, so a comparison with an empty list
  // cannot pass merely because the key is absent.
  std::vector<std::string> out;
  for (const auto& route : agent.routing_table.at(capability)) {
    out.push_back(route.gate_id + "/" + route.vantle + "/" + std::to_string(route.priority));
  }
  return out;
}

class Agent : public ::testing::Test {
 protected:
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) out.push_back(line.message);
    return out;
  }
  // Each test gets a new fixture object, so counts of captured lines start afresh in every test.
  test_logs::LogCapture log_{std::string(base::log_targets::kAgents)};
};

TEST_F(Agent, RoutesStayInStablePriorityOrder) {
  auto agent = PlasmodiumAgent::make("a", "f", "g1");
  EXPECT_EQ(agent.gates, std::vector<std::string>{"g1"});
  EXPECT_TRUE(agent.routing_table.empty());
  EXPECT_EQ(agent.state, AgentState::Active);
  // A capability without routes resolves to a null pointer, which callers have to check before
  // use.
  EXPECT_EQ(agent.resolve("crypto"), nullptr);

  // The smaller number ranks first, so 0 moves ahead of the 10 added earlier. The two routes of
  // priority 10 stay in the order they were added.
  agent.add_route("crypto", route_of("g1", "first", 10));
  agent.add_route("crypto", route_of("g1", "zero", 0));
  agent.add_route("crypto", route_of("g1", "second", 10));
  EXPECT_EQ(order(agent, "crypto"),
            (std::vector<std::string>{"g1/zero/0", "g1/first/10", "g1/second/10"}));
  EXPECT_EQ(agent.resolve("crypto")->vantle, "zero");
}

TEST_F(Agent, MeldAddsOnlyNewGatesAndRoutes) {
  auto a = PlasmodiumAgent::make("a", "f", "g1");
  a.add_route("crypto", route_of("g1", "ferrox", 5, "kept"));
  auto b = PlasmodiumAgent::make("b", "other", "g2");
  // The other agent now lists `g2` twice, yet the melded gates must contain it once.
  b.gates.push_back("g2");
  // Priority 0 would put this route first if it were taken over. Gate and vantle alone decide that
  // it is already known, so the existing route keeps both its priority 5 and its socket.
  b.add_route("crypto", route_of("g1", "ferrox", 0, "dropped"));  // same gate and vantle
  b.add_route("crypto", route_of("g2", "ferrox", 5));
  b.add_route("crypto", route_of("g2", "fast", 1));
  b.add_route("storage", route_of("g2", "vault", 10));

  a.meld(b);
  EXPECT_EQ(a.gates, (std::vector<std::string>{"g1", "g2"}));
  // Between the two routes of priority 5, the agent's own comes before the one melded in.
  EXPECT_EQ(order(a, "crypto"),
            (std::vector<std::string>{"g2/fast/1", "g1/ferrox/5", "g2/ferrox/5"}));
  EXPECT_EQ(a.routing_table.at("crypto")[1].socket, "kept");
  EXPECT_EQ(order(a, "storage"), std::vector<std::string>{"g2/vault/10"});
  EXPECT_EQ(a.state, AgentState::Melded);
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.family_id, "f");
  EXPECT_EQ(messages(), std::vector<std::string>{"Agent 'a' melded with 'b': now spans 2 gates"});

  // With a copy of itself nothing is added, yet it is Melded and logged.
  const auto before = a;
  // Set back by hand, so that the Melded state checked below can only come from the second meld.
  a.state = AgentState::Active;
  a.meld(before);
  EXPECT_EQ(a.gates, before.gates);
  EXPECT_EQ(a.routing_table, before.routing_table);
  EXPECT_EQ(a.state, AgentState::Melded);
  EXPECT_EQ(messages().size(), 2u);
}

TEST_F(Agent, SplitTakesOneGateAndItsRoutesOut) {
  // The state afterwards depends on how many gates remain: with two left the agent stays Melded,
  // with one or none it becomes Active.
  const struct {
    std::vector<std::string> gates;
    AgentState before;
    AgentState after;
  } cases[] = {
      {{"g1", "g2"}, AgentState::Melded, AgentState::Active},
      {{"g1", "g2", "g3"}, AgentState::Melded, AgentState::Melded},
      {{"g2"}, AgentState::Melded, AgentState::Active},
  };
  for (const auto& c : cases) {
    PlasmodiumAgent a{"a", "f", c.gates, {}, c.before};
    // Routes are divided by their own gate id and not by the gate list. In the last case `g1` is
    // not listed, yet its route still stays behind.
    a.add_route("crypto", route_of("g1", "ferrox", 0));
    a.add_route("crypto", route_of("g2", "ferrox", 10));
    a.add_route("storage", route_of("g2", "vault", 0));

    const auto split_off = a.split("g2");
    ASSERT_TRUE(split_off);
    EXPECT_EQ(split_off->name, "a-g2");
    EXPECT_EQ(split_off->family_id, "f");
    EXPECT_EQ(split_off->state, AgentState::Split);
    EXPECT_EQ(split_off->gates, std::vector<std::string>{"g2"});
    // The route moves with its priority of 10 unchanged.
    EXPECT_EQ(order(*split_off, "crypto"), std::vector<std::string>{"g2/ferrox/10"});
    EXPECT_EQ(order(*split_off, "storage"), std::vector<std::string>{"g2/vault/0"});

    EXPECT_EQ(a.gates.size(), c.gates.size() - 1);
    EXPECT_EQ(order(a, "crypto"), std::vector<std::string>{"g1/ferrox/0"});
    EXPECT_TRUE(a.routing_table.at("storage").empty());  // kept, emptied
    // An emptied list resolves like an unknown capability, so the presence of a key does not mean
    // that a route exists.
    EXPECT_EQ(a.resolve("storage"), nullptr);
    EXPECT_EQ(a.state, c.after);
    // The capture keeps the lines of earlier cases too, so only the last one belongs to this
    // split.
    EXPECT_EQ(messages().back(), "Agent 'a' split: gate 'g2' removed (now " +
                                     std::to_string(c.gates.size() - 1) + " gates)");
  }

  auto a = PlasmodiumAgent::make("a", "f", "g1");
  // Splitting off a gate the agent does not have returns nothing, changes nothing and logs
  // nothing.
  const auto lines = messages().size();
  const auto before = a;
  EXPECT_FALSE(a.split("g9"));
  EXPECT_EQ(a, before);
  EXPECT_EQ(messages().size(), lines);
}

// Melding several agents at once, each list sorted once at the end, leaves what melding them one
// after the other (each list sorted after each meld) leaves: the same gates, routes and order,
// equal priorities in the order they came, and an unsorted list that no meld touches as it was.
TEST_F(Agent, MeldingManyAtOnceLeavesWhatMeldingThemInTurnLeaves) {
  // A fixed seed makes the data repeat from run to run. The arithmetic wraps at 32 bits, and the
  // upper half is used because the low bits of such a generator repeat after short cycles.
  std::uint32_t seed = 7;
  const auto next = [&seed](std::uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % below;
  };
  PlasmodiumAgent into{"into", "f", {"g0", "g1", "g0"}, {}, AgentState::Active};
  // No other agent has a capability named `kept`, so its list must stay out of order. `c0` also
  // starts unsorted, but it can receive routes.
  into.routing_table["kept"] = {route_of("g0", "b", 9), route_of("g0", "a", 1)};
  into.routing_table["c0"] = {route_of("g1", "v1", 4), route_of("g0", "v0", 2)};
  std::vector<PlasmodiumAgent> others;
  for (int i = 0; i < 6; ++i) {
    PlasmodiumAgent other{"o" + std::to_string(i), "f", {}, {}, AgentState::Active};
    for (int g = 0; g < 4; ++g) other.gates.push_back("g" + std::to_string(next(5)));
    for (int r = 0; r < 12; ++r) {
      // Routes are pushed straight into the table, bypassing add_route, so these lists arrive
      // unsorted. Six agents with 12 routes each make 72 draws from 3 × 3 × 4 = 36 combinations of
      // capability, gate and vantle, so repetitions are certain. The socket names the source agent
      // and shows whose route was kept. The compiler may choose the order of the calls to `next`
      // within the arguments, but the test compares two results from the same data and does not
      // depend on it.
      other.routing_table["c" + std::to_string(next(3))].push_back(
          route_of("g" + std::to_string(next(3)), "v" + std::to_string(next(4)), next(3),
                   "from-o" + std::to_string(i)));
    }
    others.push_back(std::move(other));
  }

  auto in_turn = into;
  for (const auto& other : others) in_turn.meld(other);
  auto at_once = into;
  // The melding works on `at_once` in place: take() is called once for each agent, and finish()
  // must run before the result is read, since the lists are sorted there.
  AgentMelding melding(at_once);
  for (const auto& other : others) melding.take(other);
  melding.finish();
  EXPECT_EQ(at_once, in_turn);
  EXPECT_EQ(order(at_once, "kept"), (std::vector<std::string>{"g0/b/9", "g0/a/1"}));
}

TEST_F(Agent, ReadsAnObjectOrAnArrayOfItsFiveMembers) {
  const std::string table =
      R"({"crypto":[{"gate_id":"g1","vantle":"v","socket":"s","is_local":true,"priority":3,)"
      R"("metadata":{"k":1}}]})";
  // The array form needs exactly five elements, so both four and six are refused. An object needs
  // its state but may carry unknown members. The state reads from a plain name or from an object
  // with that name as its single key and null as its value.
  const struct {
    std::string text;
    bool reads;
  } cases[] = {
      {R"({"name":"a","family_id":"f","gates":["g1"],"routing_table":)" + table +
           R"(,"state":"Melded","extra":1})",
       true},
      {R"({"name":"a","family_id":"f","gates":["g1"],"routing_table":)" + table + "}", false},
      {R"(["a","f",["g1"],)" + table + R"(,{"Split":null}])", true},
      {R"(["a","f",["g1"],)" + table + "]", false},
      {R"(["a","f",["g1"],)" + table + R"(,"Split",1])", false},
      {R"({"name":"a","family_id":"f","gates":"g1","routing_table":{},"state":"Active"})", false},
      {R"({"name":"a","family_id":"f","gates":[],"routing_table":{"c":{}},"state":"Active"})",
       false},
      {R"("a")", false},
  };
  for (const auto& c : cases) {
    const auto agent = read_plasmodium_agent(parsed(c.text));
    EXPECT_EQ(static_cast<bool>(agent), c.reads) << c.text;
    if (!agent) continue;
    EXPECT_EQ(agent->resolve("crypto")->priority, 3u);
    // What is read is written back the same way.
    EXPECT_EQ(read_plasmodium_agent(to_json_value(*agent)).value(), *agent);
  }
  const auto short_array = read_plasmodium_agent(parsed(R"(["a","f",["g1"],{}])"));
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message.find("struct PlasmodiumAgent with 5 elements"),
            std::string::npos);
}

// Read with the repetitions of its JSON text, an agent refuses a member of its own, or of one of
// its routes, given twice, in the object form and in the array form; a name repeated in a map or
// an unknown member repeated is no error.
TEST_F(Agent, RefusesAMemberThatItsTextGaveTwice) {
  const std::string route =
      R"({"gate_id":"g1","vantle":"v","socket":"s","is_local":true,"priority":3})";
  // The second `vantle` has a different value, so taking either one silently would lose data.
  const std::string repeated_route =
      R"({"gate_id":"g1","vantle":"v","socket":"s","is_local":true,"priority":3,"vantle":"w"})";
  const struct {
    std::string text;
    std::string error;  // empty when it reads
  } cases[] = {
      {R"({"name":"a","family_id":"f","gates":[],"routing_table":{},"state":"Active","gates":[]})",
       "PlasmodiumAgent: duplicate field `gates`"},
      {R"({"name":"a","family_id":"f","gates":[],"routing_table":{"c":[)" + repeated_route +
           R"(]},"state":"Active"})",
       "PlasmodiumAgent.routing_table: CapabilityRoute: duplicate field `vantle`"},
      {R"(["a","f",[],{"c":[)" + route + "," + repeated_route + R"(]},"Active"])",
       "PlasmodiumAgent.routing_table: CapabilityRoute: duplicate field `vantle`"},
      // The state's one member named twice, in an agent of either form.
      {R"(["a","f",[],{},{"Split":null,"Split":null}])",
       "PlasmodiumAgent.state: invalid value: map, expected map with a single key"},
      {R"({"name":"a","x":1,"x":2,"family_id":"f","gates":[],"routing_table":{"c":[],"c":[)" +
           route + R"(]},"state":"Active"})",
       ""},
  };
  for (const auto& c : cases) {
    const auto document =
        json::read_document(c.text, {.duplicates = json::Duplicates::kRecord}).value();
    // The repetitions are recorded while the text is parsed and handed to the reader beside the
    // value. The argument is optional: the tests above read without it.
    const json::RepeatedMembers repeats(document);
    const auto agent = read_plasmodium_agent(document.value, &repeats);
    // The message runs from the outermost record inwards, so a fault in a route names the agent's
    // `routing_table` first.
    EXPECT_EQ(agent ? std::string() : agent.error().message, c.error) << c.text;
    if (agent) {
      // Only the last case gets here. It gives `c` twice, first empty and then with one route, and
      // finding priority 3 shows that the later list stands.
      EXPECT_EQ(agent->resolve("c")->priority, 3u);
    }
  }
}

}  // namespace
}  // namespace halvex::types
