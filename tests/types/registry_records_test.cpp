/*
 * Checks the JSON forms of registry entries, capability routes and agents, and the debug text of a
 * vantle selector. Registry entries go directly between a list and compact text; routes and agents
 * go through a JSON value whose members are sorted by name. The helpers come in pairs, an object
 * and the text it should produce, so most tests compare one with the other. Reading accepts
 * objects and positional arrays, and its errors name the record and usually the member at fault.
 */
#include "types/registry_records.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "types/types_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace halvex::types {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

using types_testing::parsed;

// Falls on a whole second, so any fraction in a written time comes from what a test adds to it.
const base::UtcTime kNoon = base::UtcTime(sys_days(2024y / March / 5) + hours(12));

// With its default endpoint and kNoon this is the same record that one_entry() spells out as text.
// A change to one needs the same change in the other.
RegisteredCapability entry(base::UtcTime at,
                           TransportEndpoint endpoint = UnixSocket{"/run/f.sock"}) {
  return RegisteredCapability{"crypto", "ferrox", std::move(endpoint), at, "tcp-discovery"};
}

// A registry text holding one entry whose members are the given JSON texts.
std::string one_entry(std::string_view registered_at = R"("2024-03-05T12:00:00Z")",
                      std::string_view extra = "") {
  // The time is passed as raw JSON, quotes included, so that a test can put a number there.
  // `extra` goes before the closing brace and has to start with a comma.
  return std::string(R"([{"capability":"crypto","vantle_name":"ferrox",)") +
         R"("endpoint":{"transport":"UnixSocket","address":{"path":"/run/f.sock"}},)" +
         R"("registered_at":)" + std::string(registered_at) + R"(,"source":"tcp-discovery")" +
         std::string(extra) + "}]";
}

TEST(Registry, WritesCompactlyInDeclaredOrder) {
  const RegisteredCapability entries[] = {entry(kNoon)};
  EXPECT_EQ(write_registry(entries).value(), one_entry());
  EXPECT_EQ(write_registry({}).value(), "[]");
}

TEST(Registry, WritesRegistrationTimesWithTheFewestFractionDigits) {
  // Fractions come in groups of three digits, using the fewest groups that lose nothing: 120 ms is
  // `.120` and not `.12`, 1 µs takes six digits, 1 ns takes nine, and a whole second has no
  // fraction at all.
  const struct {
    nanoseconds after_noon;
    const char* text;
  } cases[] = {
      {milliseconds(120), R"("2024-03-05T12:00:00.120Z")"},
      {microseconds(1), R"("2024-03-05T12:00:00.000001Z")"},
      {nanoseconds(1), R"("2024-03-05T12:00:00.000000001Z")"},
      {seconds(1), R"("2024-03-05T12:00:01Z")"},
  };
  for (const auto& c : cases) {
    const RegisteredCapability entries[] = {entry(kNoon + c.after_noon)};
    EXPECT_EQ(write_registry(entries).value(), one_entry(c.text)) << c.text;
  }
}

TEST(Registry, ReadsBackWhatItWroteToTheNanosecond) {
  // Covers a current time with whatever fraction the clock gives, a time that uses all nine
  // digits, empty texts, port 0, and a time 21900 days earlier. That last one falls in 1964,
  // before the 1970 epoch, so its count is negative.
  const RegisteredCapability entries[] = {
      entry(base::now_utc()),
      entry(kNoon + nanoseconds(123'456'789), TcpSocket{"::1", 9001}),
      RegisteredCapability{"", "", AbstractSocket{"x"}, kNoon, ""},
      entry(kNoon - hours(24 * 365 * 60), HttpJsonRpc{"h", 0}),
  };
  auto text = write_registry(entries);
  ASSERT_TRUE(text);
  auto read = read_registry(*text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, std::vector<RegisteredCapability>(std::begin(entries), std::end(entries)));
}

TEST(Registry, RefusesToWriteTextsThatAreNotUtf8) {
  // The first entry is fine and the second is not: the write gives an error and no partial text.
  const RegisteredCapability entries[] = {entry(kNoon), entry(kNoon, UnixSocket{"/run/\xff.sock"})};
  auto text = write_registry(entries);
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().message, HasSubstr("path"));
  RegisteredCapability bad_source = entry(kNoon);
  // The first byte of a two-byte UTF-8 sequence with nothing after it, which shows that plain text
  // members are checked as well as paths.
  bad_source.source = "\xc3";
  EXPECT_FALSE(write_registry({&bad_source, 1}));
}

TEST(Registry, ReadsOffsetsObjectsInAnyOrderArraysAndUnknownMembers) {
  // Every text below must give this one entry. 14:00 at +02:00 is noon in UTC, so offsets are
  // converted and not stored. In the third text `address` comes before `transport`, so the
  // endpoint cannot be read in a single pass that expects the transport first. The last one
  // repeats an unknown member, which is no error.
  const auto expected = std::vector<RegisteredCapability>{entry(kNoon)};
  const std::string texts[] = {
      one_entry(R"("2024-03-05T14:00:00+02:00")"),
      one_entry(R"("2024-03-05T12:00:00.000Z")", R"(,"note":{"a":[1,{"b":null}]})"),
      "\n [" + std::string(R"({"source":"tcp-discovery","registered_at":"2024-03-05T12:00:00Z",)") +
          R"("endpoint":{"address":{"path":"/run/f.sock"},"transport":"UnixSocket"},)" +
          R"("vantle_name":"ferrox","capability":"crypto"}] )",
      R"([["crypto","ferrox",["UnixSocket",{"path":"/run/f.sock"}],"2024-03-05T12:00:00Z","tcp-discovery"]])",
      one_entry(R"("2024-03-05T12:00:00Z")", R"(,"x":1,"x":2)"),
  };
  for (const auto& text : texts) {
    auto read = read_registry(text);
    ASSERT_TRUE(read) << text << ": " << read.error().message;
    EXPECT_EQ(*read, expected) << text;
  }
}

TEST(Registry, OneBadEntryFailsTheWholeRead) {
  // Strips the outer brackets, leaving a bare object that can be put in a list with others.
  const std::string good = one_entry().substr(1, one_entry().size() - 2);
  // Entries are counted from 0, so `registry entry 1` is the second one, after a good entry.
  // Transport names must match in letter case too, a time needs an offset or `Z`, and nothing but
  // white space may follow the list.
  const struct {
    std::string text;
    const char* fragment;
  } cases[] = {
      {"[" + good +
           R"(,{"capability":"c","vantle_name":"v","endpoint":{"transport":"UnixSocket","address":{"path":"/a"}},"registered_at":"2024-03-05T12:00:00Z"}])",
       "registry entry 1: RegisteredCapability: missing field `source`"},
      {R"([{"capability":null,"vantle_name":"v","endpoint":{"transport":"UnixSocket","address":{"path":"/a"}},"registered_at":"2024-03-05T12:00:00Z","source":"s"}])",
       "RegisteredCapability.capability: invalid type: null"},
      {one_entry(R"("yesterday")"), "RegisteredCapability.registered_at: input contains invalid"},
      {one_entry(R"("2024-03-05T12:00:00")"), "premature end of input"},
      {one_entry(R"(1709640000)"), "RegisteredCapability.registered_at: invalid type"},
      {one_entry(R"("2024-03-05T12:00:00Z")", R"(,"source":"again")"),
       "RegisteredCapability: duplicate field `source`"},
      {R"([["crypto","ferrox",["UnixSocket",{"path":"/a"}],"2024-03-05T12:00:00Z"]])",
       "struct RegisteredCapability with 5 elements"},
      {R"([["c","v",["UnixSocket",{"path":"/a"}],"2024-03-05T12:00:00Z","s","extra"]])",
       "fewer elements"},
      {R"([{"capability":"c","vantle_name":"v","endpoint":{"transport":"tcpsocket","address":{}},"registered_at":"2024-03-05T12:00:00Z","source":"s"}])",
       "RegisteredCapability.endpoint: unknown variant `tcpsocket`"},
      {R"([{"capability":"c","vantle_name":"v","endpoint":{"transport":"UnixSocket","address":{"path":"/a","path":"/b"}},"registered_at":"2024-03-05T12:00:00Z","source":"s"}])",
       "duplicate field `path`"},
      {R"(["crypto"])", "expected struct RegisteredCapability"},
      {R"({"capability":"c"})", "invalid type: map, expected a sequence"},
      {one_entry() + "[]", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto read = read_registry(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_THAT(read.error().message, HasSubstr(c.fragment)) << c.text;
  }
}

// The metadata holds a text, a number and an object, and `zone` goes in first although it sorts
// last, so the written order shows whether names were sorted.
CapabilityRoute sample_route() {
  CapabilityRoute route{"gate-1", "ferrox", "/run/f.sock", true, 7, {}};
  route.metadata.emplace("zone", "eu");
  route.metadata.emplace("attempts", 3);
  route.metadata.emplace("nested", parsed(R"({"b":1,"a":2})"));
  return route;
}

TEST(CapabilityRoute, JsonValueListsMembersByNameAndReadsBackEqual) {
  // The metadata keys come out sorted, while the object under `nested` keeps `b` before `a` as it
  // was given.
  const auto value = to_json_value(sample_route());
  EXPECT_EQ(
      json::to_text(value),
      R"({"gate_id":"gate-1","is_local":true,"metadata":{"attempts":3,"nested":{"b":1,"a":2},)"
      R"("zone":"eu"},"priority":7,"socket":"/run/f.sock","vantle":"ferrox"})");
  auto back = read_capability_route(value);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, sample_route());
}

TEST(CapabilityRoute, MetadataMayBeLeftOutButNotNull) {
  // Left without braces, so that the cases below can close it as it is or add a metadata member
  // first.
  const std::string base =
      R"("gate_id":"g","vantle":"v","socket":"s","is_local":false,"priority":0)";
  auto without = read_capability_route(parsed("{" + base + "}"));
  ASSERT_TRUE(without) << without.error().message;
  EXPECT_TRUE(without->metadata.empty());

  // Metadata is the sixth and last element of the array form, so it may be left off there too. The
  // result must equal the object read without it.
  auto five = read_capability_route(parsed(R"(["g","v","s",false,0])"));
  ASSERT_TRUE(five) << five.error().message;
  EXPECT_EQ(*five, *without);

  auto six = read_capability_route(parsed(R"(["g","v","s",false,0,{"k":[1]}])"));
  ASSERT_TRUE(six) << six.error().message;
  EXPECT_EQ(six->metadata.at("k"), parsed("[1]"));

  // Leaving metadata out gives an empty map, but an explicit null is a value of the wrong kind and
  // is refused like an array or a string.
  for (const char* metadata : {"null", "[]", "\"m\""}) {
    auto read = read_capability_route(parsed("{" + base + R"(,"metadata":)" + metadata + "}"));
    ASSERT_FALSE(read) << metadata;
    EXPECT_THAT(read.error().message, HasSubstr("CapabilityRoute.metadata: invalid type"));
  }
}

TEST(CapabilityRoute, RefusesBadPrioritiesShapesAndKinds) {
  // A whole number outside 32 unsigned bits, such as 4294967296 or -1, is an invalid value, while
  // 1.5 is an invalid type. Arrays of five or six elements read, as shown above; four are too few
  // and seven too many, and each has its own message.
  const struct {
    const char* text;
    const char* fragment;
  } cases[] = {
      {R"({"gate_id":"g","vantle":"v","socket":"s","is_local":true,"priority":4294967296})",
       "CapabilityRoute.priority: invalid value"},
      {R"({"gate_id":"g","vantle":"v","socket":"s","is_local":true,"priority":-1})",
       "CapabilityRoute.priority: invalid value"},
      {R"({"gate_id":"g","vantle":"v","socket":"s","is_local":true,"priority":1.5})",
       "CapabilityRoute.priority: invalid type"},
      {R"({"gate_id":"g","vantle":"v","socket":"s","is_local":"yes","priority":1})",
       "CapabilityRoute.is_local: invalid type"},
      {R"({"gate_id":"g","vantle":"v","socket":"s","is_local":true})", "missing field `priority`"},
      {R"({"vantle":"v","socket":"s","is_local":true,"priority":1})", "missing field `gate_id`"},
      {R"(["g","v","s",true])", "struct CapabilityRoute with 6 elements"},
      {R"(["g","v","s",true,1,{},null])", "fewer elements"},
      {"null", "expected struct CapabilityRoute"},
      {"true", "expected struct CapabilityRoute"},
      {"5", "expected struct CapabilityRoute"},
      {R"("route")", "expected struct CapabilityRoute"},
  };
  for (const auto& c : cases) {
    auto read = read_capability_route(parsed(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_THAT(read.error().message, HasSubstr(c.fragment)) << c.text;
  }
}

TEST(PlasmodiumAgent, EmptyMeldedAgent) {
  const PlasmodiumAgent agent{"a", "f", {}, {}, AgentState::Melded};
  // Empty members are written as `[]` and `{}` and are not left out.
  EXPECT_EQ(json::to_text(to_json_value(agent)),
            R"({"family_id":"f","gates":[],"name":"a","routing_table":{},"state":"Melded"})");
}

TEST(PlasmodiumAgent, ListsMembersAndRoutingKeysByName) {
  PlasmodiumAgent agent{"a", "f", {"g2", "g1"}, {}, AgentState::Active};
  CapabilityRoute second = sample_route();
  second.priority = 9;
  second.metadata.clear();
  // Added before `crypto` but written after it, because routing keys are sorted. The gates, being
  // a list, keep `g2` before `g1`, and a capability without routes is still written with an empty
  // list.
  agent.routing_table["storage"] = {};
  agent.routing_table["crypto"] = {sample_route(), second};
  const auto value = to_json_value(agent);
  EXPECT_EQ(json::to_text(value),
            R"({"family_id":"f","gates":["g2","g1"],"name":"a","routing_table":{"crypto":[)" +
                json::to_text(to_json_value(sample_route())) + "," +
                json::to_text(to_json_value(second)) + R"(],"storage":[]},"state":"Active"})");
}

TEST(VantleSelector, TextForm) {
  const struct {
    std::optional<VantleSelector> selector;
    const char* text;
  } cases[] = {
      {std::nullopt, "None"},
      {VantleSelector{"crypto", std::nullopt},
       R"(Some(VantleSelector { by_capability: Some("crypto"), by_name: None }))"},
      {VantleSelector{std::nullopt, "ferrox"},
       R"(Some(VantleSelector { by_capability: None, by_name: Some("ferrox") }))"},
      {VantleSelector{}, "Some(VantleSelector { by_capability: None, by_name: None })"},
      {VantleSelector{"a\"b\\c\nd\te\x01", ""},
       R"(Some(VantleSelector { by_capability: Some("a\"b\\c\nd\te\u{1}"), by_name: Some("") }))"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.selector), c.text);
}

}  // namespace
}  // namespace halvex::types
