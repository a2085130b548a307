/*
 * Checks the JSON text the API's reply records turn into, byte by byte, so that member order,
 * nulls and omitted members are all pinned. A small helper lets each writer append to an empty
 * string, which is compared with a raw literal. The records differ in how they treat an absent
 * value: some write it as null, while the discovered vantle leaves the member out. The last test
 * covers a writer that adds a single member to an object its caller has opened.
 */
#include "servers/api/responses.hpp"

#include "base/json/read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::api {
namespace {

// Takes any callable that appends to a string, so a free function is passed as it is and a member
// function is wrapped in a lambda.
template <class Record, class Write>
std::string written(const Record& record, Write write) {
  std::string out;
  write(out, record);
  return out;
}

TEST(VantleInfoJson, AbsentFamilyIsNullAndEmptyCapabilitiesAnEmptyArray) {
  VantleInfo bare{"v1", "ferrox", "security", "1.0.0", "healthy", {}, "unix:///s.sock", {}};
  EXPECT_EQ(
      written(bare, [](std::string& out, const VantleInfo& v) { v.serialize(out); }),
      R"({"id":"v1","name":"ferrox","vantle_type":"security","version":"1.0.0",)"
      R"("health":"healthy","capabilities":[],"endpoint":"unix:///s.sock","family_id":null})");

  // The count of 7 beside two vantles shows that the number is written as the record holds it, not
  // worked out from the list.
  VantlesReply reply{{bare, VantleInfo{"v2", "n", "t", "v", "h", {"a", "b"}, "e", "fam"}}, 7};
  const auto response = vantles_reply_into_response(reply);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-type"), "application/json");
  // The first 12 characters run up to and including the opening bracket of the array.
  EXPECT_EQ(response.body.substr(0, 12), R"({"vantles":[)");
  EXPECT_NE(response.body.find(
                R"("capabilities":["a","b"],"endpoint":"e","family_id":"fam"}],"count":7})"),
            std::string::npos);

  EXPECT_EQ(vantles_reply_into_response(VantlesReply{}).body, R"({"vantles":[],"count":0})");
}

TEST(CapabilityRecordsJson, AbsentValuesAreWrittenAsNull) {
  const CapabilityProvider untrusted{"v1", "ferrox", "e", "healthy", std::nullopt};
  const CapabilityProvider trusted{"v2", "lyrion", "e2", "degraded", 255};
  EXPECT_EQ(
      written(untrusted, serialize_capability_provider),
      R"({"vantle_id":"v1","vantle_name":"ferrox","endpoint":"e","health":"healthy","trust_level":null})");
  EXPECT_EQ(
      written(trusted, serialize_capability_provider),
      R"({"vantle_id":"v2","vantle_name":"lyrion","endpoint":"e2","health":"degraded","trust_level":255})");

  EXPECT_EQ(written(CapabilityEntry{"crypto", std::nullopt, {}}, serialize_capability_entry),
            R"({"name":"crypto","description":null,"providers":[]})");
  // The expected text is built from the single-provider writer checked above, so this row tests
  // what the entry adds: the brackets, the comma and the order of the list.
  EXPECT_EQ(written(CapabilityEntry{"crypto", "hashing", {untrusted, trusted}},
                    serialize_capability_entry),
            R"({"name":"crypto","description":"hashing","providers":[)" +
                written(untrusted, serialize_capability_provider) + "," +
                written(trusted, serialize_capability_provider) + "]}");
}

// Every row shares the same head, so what differs is only the tail of optional members and the
// closing brace.
TEST(DiscoveredVantleJson, AbsentValuesAreLeftOut) {
  const DiscoveredVantle base{"v1", "ferrox", "security", "1.0.0", "healthy", {"c"}, "e", 42};
  const std::string head =
      R"({"id":"v1","name":"ferrox","vantle_type":"security","version":"1.0.0","health":"healthy",)"
      R"("capabilities":["c"],"endpoint":"e","last_seen":42)";

  auto with_error = base;
  with_error.error = "unreachable";
  auto full = base;
  // Zero here and the empty denied list below are present values: they have to be written, since
  // only an unset optional is left out.
  full.trust_level = 0;
  full.family_id = "fam";
  full.allowed_capabilities = std::vector<std::string>{"a"};
  full.denied_capabilities = std::vector<std::string>{};
  // The quote inside the text has to come out escaped.
  full.error = "e\"";

  struct Case {
    const char* what;
    DiscoveredVantle vantle;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"nothing optional", base, "}"},
      {"only an error", with_error, R"(,"error":"unreachable"})"},
      {"everything", full,
       R"(,"trust_level":0,"family_id":"fam","allowed_capabilities":["a"],"denied_capabilities":[],"error":"e\""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.vantle, serialize_discovered_vantle), head + c.tail) << c.what;
  }
}

// Object keys are sorted at each level, also for objects inside arrays, while the array itself
// keeps its order: 1 stays ahead of the object.
TEST(MetadataField, WritesTheValueWithSortedObjectsAtEveryDepth) {
  auto metadata = json::read(R"({"z":{"b":[1,{"y":2,"x":null}],"a":true},"a":-1.5,"m":"t"})");
  ASSERT_TRUE(metadata);
  // The writer appends only the member. The opening brace comes from the caller, and the expected
  // text has no brace to close it.
  std::string out = "{";
  write_metadata_field(out, *metadata);
  EXPECT_EQ(out, R"({"metadata":{"a":-1.5,"m":"t","z":{"a":true,"b":[1,{"x":null,"y":2}]}})");

  std::string scalar;
  write_metadata_field(scalar, nullptr);
  EXPECT_EQ(scalar, R"("metadata":null)");
}

}  // namespace
}  // namespace halvex::api
