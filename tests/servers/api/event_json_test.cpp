/*
 * Pins the exact JSON text written for ecosystem events and graph events, so that a renamed, moved
 * or dropped member shows up as a failure. Two tables pair events with the text they must give and
 * compare them as strings, because the order of the members is part of what is checked. The later
 * tests take graph events further: the fraction in a timestamp, an output value nested in an
 * event, the frame that carries the text in an event stream, and the JSON value form. That last
 * form must agree with the text in everything but order.
 */
#include "servers/api/event_json.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace halvex::api {
namespace {

namespace ev = graph_documents::events;
using graph_documents::GraphEvent;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 2024-05-01T12:00:00Z.
const base::UtcTime kNoon{seconds(1714564800)};

// Pairs an event with its complete expected text; the label is there to name the case when the
// comparison fails.
struct EcosystemCase {
  const char* what;
  EcosystemEvent event;
  const char* json;
};

// A missing family is written as null and an empty list as [], so a reader finds the same members
// whether or not there is something to report. The trust levels 0 and 255 must come out as plain
// decimal numbers.
TEST(EcosystemEventJson, EveryVariantWritesItsMembersInOrder) {
  // The capability case needs the raw string delimiter j, because its text contains a closing
  // parenthesis followed by a quote, which would end an ordinary raw string. It also shows the
  // escaping: the input already holds a backslash before a quote, and the two become a doubled
  // backslash followed by an escaped quote.
  const std::vector<EcosystemCase> cases = {
      {"without family or capabilities",
       ecosystem::VantleDiscovered{"v1", "ferrox", "Security", std::nullopt, {}},
       R"({"type":"vantle_discovered","vantle_id":"v1","name":"ferrox","vantle_type":"Security","family_id":null,"capabilities":[]})"},
      {"family and debug-form capabilities",
       ecosystem::VantleDiscovered{"v1", "ferrox", "Ai", "fam", {R"(Capability("a\"b"))", "x"}},
       R"j({"type":"vantle_discovered","vantle_id":"v1","name":"ferrox","vantle_type":"Ai","family_id":"fam","capabilities":["Capability(\"a\\\"b\")","x"]})j"},
      {"health", ecosystem::HealthChanged{"v1", "n", "Healthy", "Degraded"},
       R"({"type":"health_changed","vantle_id":"v1","name":"n","old_health":"Healthy","new_health":"Degraded"})"},
      {"topology", ecosystem::TopologyChanged{2, 0, "vantle_removed"},
       R"({"type":"topology_changed","nodes":2,"edges":0,"change":"vantle_removed"})"},
      {"family", ecosystem::FamilyJoined{"v1", "n", "f"},
       R"({"type":"family_joined","vantle_id":"v1","name":"n","family_id":"f"})"},
      {"trust 0", ecosystem::TrustUpdated{"v1", "n", 0},
       R"({"type":"trust_updated","vantle_id":"v1","name":"n","trust_level":0})"},
      {"trust 255", ecosystem::TrustUpdated{"v1", "n", 255},
       R"({"type":"trust_updated","vantle_id":"v1","name":"n","trust_level":255})"},
      {"heartbeat without families", ecosystem::Heartbeat{0, 0, 0, {}},
       R"({"type":"heartbeat","timestamp":0,"vantles_count":0,"healthy_count":0,"families":[]})"},
      {"heartbeat", ecosystem::Heartbeat{1714564800, 3, 2, {"a", "b"}},
       R"({"type":"heartbeat","timestamp":1714564800,"vantles_count":3,"healthy_count":2,"families":["a","b"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ecosystem_event_to_json(c.event), c.json) << c.what;
  }
}

// The same pairing as for ecosystem events, for the graph event type and its own writer.
struct GraphCase {
  const char* what;
  GraphEvent event;
  const char* json;
};

// Besides the order, the cases settle how doubles are written. A whole number keeps its fraction,
// as in 1.0 and 60.0, a huge one uses an exponent, as in 1e21, and NaN and infinity become null,
// since JSON has no number for them. An absent output or current node is null as well and is not
// left out.
TEST(GraphEventJson, EveryVariantWritesTypeFirstAndTimestampLast) {
  const std::vector<GraphCase> cases = {
      {"graph started", ev::GraphStarted{"g", "name", 3, "Sequential", kNoon},
       R"({"type":"graph_started","graph_id":"g","graph_name":"name","total_nodes":3,"coordination":"Sequential","timestamp":"2024-05-01T12:00:00Z"})"},
      {"node started", ev::NodeStarted{"g", "n", "v", "op", kNoon},
       R"({"type":"node_started","graph_id":"g","node_id":"n","vantle":"v","operation":"op","timestamp":"2024-05-01T12:00:00Z"})"},
      {"node completed without output", ev::NodeCompleted{"g", "n", 12, std::nullopt, kNoon},
       R"({"type":"node_completed","graph_id":"g","node_id":"n","duration_ms":12,"output":null,"timestamp":"2024-05-01T12:00:00Z"})"},
      {"node failed", ev::NodeFailed{"g", "n", "boom", 2, true, kNoon},
       R"({"type":"node_failed","graph_id":"g","node_id":"n","error":"boom","retry_attempt":2,"will_retry":true,"timestamp":"2024-05-01T12:00:00Z"})"},
      {"decision with NaN confidence",
       ev::DecisionMade{"g", "route", {"a", "b"}, std::nan(""), kNoon},
       R"({"type":"decision_made","graph_id":"g","decision_type":"route","reasoning":["a","b"],"confidence":null,"timestamp":"2024-05-01T12:00:00Z"})"},
      {"decision with confidence one", ev::DecisionMade{"g", "route", {}, 1.0, kNoon},
       R"({"type":"decision_made","graph_id":"g","decision_type":"route","reasoning":[],"confidence":1.0,"timestamp":"2024-05-01T12:00:00Z"})"},
      {"paused without current node", ev::GraphPaused{"g", "why", std::nullopt, kNoon},
       R"({"type":"graph_paused","graph_id":"g","reason":"why","current_node":null,"timestamp":"2024-05-01T12:00:00Z"})"},
      {"paused at a node", ev::GraphPaused{"g", "why", "n2", kNoon},
       R"({"type":"graph_paused","graph_id":"g","reason":"why","current_node":"n2","timestamp":"2024-05-01T12:00:00Z"})"},
      {"resumed", ev::GraphResumed{"g", kNoon},
       R"({"type":"graph_resumed","graph_id":"g","timestamp":"2024-05-01T12:00:00Z"})"},
      {"completed", ev::GraphCompleted{"g", 99, 4, 1, false, kNoon},
       R"({"type":"graph_completed","graph_id":"g","duration_ms":99,"nodes_executed":4,"nodes_failed":1,"success":false,"timestamp":"2024-05-01T12:00:00Z"})"},
      {"cancelled", ev::GraphCancelled{"g", "stop", 5, kNoon},
       R"({"type":"graph_cancelled","graph_id":"g","reason":"stop","nodes_completed":5,"timestamp":"2024-05-01T12:00:00Z"})"},
      {"session started at a whole rate", ev::SessionStarted{"g", 60.0, kNoon},
       R"({"type":"session_started","graph_id":"g","target_hz":60.0,"timestamp":"2024-05-01T12:00:00Z"})"},
      {"session started at a huge rate", ev::SessionStarted{"g", 1e21, kNoon},
       R"({"type":"session_started","graph_id":"g","target_hz":1e21,"timestamp":"2024-05-01T12:00:00Z"})"},
      {"session started at an infinite rate",
       ev::SessionStarted{"g", std::numeric_limits<double>::infinity(), kNoon},
       R"({"type":"session_started","graph_id":"g","target_hz":null,"timestamp":"2024-05-01T12:00:00Z"})"},
      {"tick", ev::TickCompleted{"g", 7, 1500, 0, kNoon},
       R"({"type":"tick_completed","graph_id":"g","tick":7,"duration_us":1500,"budget_overruns":0,"timestamp":"2024-05-01T12:00:00Z"})"},
      {"state change", ev::SessionStateChanged{"g", "paused", 8, kNoon},
       R"({"type":"session_state_changed","graph_id":"g","new_state":"paused","tick_at_change":8,"timestamp":"2024-05-01T12:00:00Z"})"},
  };
  // Comparing whole strings also catches stray spaces and extra members, which a comparison of
  // parsed values could let through.
  for (const auto& c : cases) {
    EXPECT_EQ(graph_event_to_json(c.event), c.json) << c.what;
  }
}

// The number of fraction digits depends on the time: none for a whole second, three for whole
// milliseconds and six when microseconds are needed, with trailing zeros kept.
TEST(GraphEventJson, TimestampCarriesAFractionOnlyWhenThereIsOne) {
  const auto stamp = [](base::UtcTime time) {
    const auto text = graph_event_to_json(ev::GraphResumed{"g", time});
    // The text searched for is 13 characters long, counting its quotes and the colon, so the
    // position lands on the first character of the time.
    const auto at = text.find("\"timestamp\":\"") + 13;
    // Dropping two characters removes the closing quote and brace. This works because the
    // timestamp is the last member; another member after it would end up in the result.
    return text.substr(at, text.size() - at - 2);
  };
  EXPECT_EQ(stamp(kNoon), "2024-05-01T12:00:00Z");
  EXPECT_EQ(stamp(kNoon + milliseconds(120)), "2024-05-01T12:00:00.120Z");
  // 1500 microseconds are 1.5 milliseconds, which three digits cannot hold, so six are written:
  // .001500.
  EXPECT_EQ(stamp(kNoon + microseconds(1500)), "2024-05-01T12:00:00.001500Z");
}

TEST(GraphEventJson, OutputIsNestedWithSortedObjectsAndEscapedNamesStayOnOneLine) {
  // The keys are out of order on purpose, at the top level and again in the object inside the
  // array, to show that sorting reaches nested objects.
  auto output = json::read(R"({"z":[{"b":1,"a":-2}],"a":0.5,"m":null})");
  ASSERT_TRUE(output);
  // The node id holds a quote, a backslash and a line break, which must leave the writer as
  // escapes.
  const GraphEvent completed = ev::NodeCompleted{"g", "n\"\\\n", 1, *output, kNoon};
  // Only the objects inside the output are sorted; the event's own members keep their fixed order,
  // with the type first and the timestamp last.
  const auto text = graph_event_to_json(completed);
  EXPECT_EQ(
      text,
      R"({"type":"node_completed","graph_id":"g","node_id":"n\"\\\n","duration_ms":1,)"
      R"("output":{"a":0.5,"m":null,"z":[{"a":-2,"b":1}]},"timestamp":"2024-05-01T12:00:00Z"})");
  // In an event stream a blank line ends an event, so a raw line break inside the text would cut
  // the frame into pieces.
  const auto frame = sse_data_frame(text);
  EXPECT_EQ(frame, "data: " + text + "\n\n");
  // The first line break found is the second character from the end, so there is none before the
  // two that close the frame.
  EXPECT_EQ(frame.find('\n'), frame.size() - 2);
}

TEST(GraphEventValue, HoldsTheSameMembersWithNullForWhatIsMissing) {
  const GraphEvent decision = ev::DecisionMade{"g", "route", {"r"}, std::nan(""), kNoon};
  // Sorting the value's text makes the comparison independent of the order in which the members
  // were added, which is why the type comes last here.
  const auto value = graph_event_to_value(decision);
  EXPECT_EQ(json::to_sorted_text(value),
            R"({"confidence":null,"decision_type":"route","graph_id":"g","reasoning":["r"],)"
            R"("timestamp":"2024-05-01T12:00:00Z","type":"decision_made"})");

  const GraphEvent paused = ev::GraphPaused{"g", "why", std::nullopt, kNoon};
  // at() throws for a member that does not exist, so this shows that the member is present and
  // null, not absent.
  EXPECT_TRUE(graph_event_to_value(paused).at("current_node").is_null());
  const GraphEvent tick = ev::TickCompleted{"g", 7, 1500, 0, kNoon};
  // The tick has to be held as an unsigned integer, a distinction that the text of a small number
  // would not show.
  EXPECT_TRUE(graph_event_to_value(tick).at("tick").is_uint64());
  // The value and the text agree on every member, apart from their order.
  const GraphEvent failed = ev::NodeFailed{"g", "n", "e", 1, false, kNoon};
  // The text is read back and both sides are written out sorted, so a number held as signed on one
  // side and unsigned on the other still compares equal.
  auto reread = json::read(graph_event_to_json(failed));
  ASSERT_TRUE(reread);
  EXPECT_EQ(json::to_sorted_text(*reread), json::to_sorted_text(graph_event_to_value(failed)));
}

}  // namespace
}  // namespace halvex::api
