/*
 * Pins how the announcement records are read from JSON: which members may be missing or null, how
 * wrong types are refused, and which position each member has in the array form. Three of the
 * readers take a value that is already parsed, while read_vantle_manifest takes the text itself.
 * Hence a repeated member is refused only by the manifest: in a parsed value just the last one is
 * left. Most refusals are checked by a fragment of their message, which has to name the member or
 * record at fault.
 */
#include "types/announcement.hpp"

#include "base/json/read.hpp"
#include "types/types_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace halvex::types {
namespace {

using ::testing::HasSubstr;

using types_testing::parsed;

TEST(VantleAnnouncement, OnlyNameAndSocketGiveTheDefaults) {
  auto read = read_vantle_announcement(parsed(R"({"vantle":"ferrox","socket":"/run/f.sock"})"));
  ASSERT_TRUE(read) << read.error().message;
  // Comparing with a default-built record shows that nothing else was set; the checks after it pin
  // what those defaults are, which equality alone would not.
  VantleAnnouncement expected;
  expected.vantle = "ferrox";
  expected.socket = "/run/f.sock";
  EXPECT_EQ(*read, expected);
  EXPECT_FALSE(read->pid);
  EXPECT_TRUE(read->capabilities.empty() && read->methods.empty() && read->signal_tiers.empty());
  EXPECT_FALSE(read->semantic_mappings || read->attestation || read->version || read->cost_hints ||
               read->latency_estimates);
}

// The members come in mixed order to show that order does not matter in the object form. "Vantle"
// differs from "vantle" only in case and counts as unknown, so its 7 neither replaces the name nor
// causes a refusal.
TEST(VantleAnnouncement, ReadsEveryMemberAndSkipsUnknownOnes) {
  auto read = read_vantle_announcement(parsed(R"({
    "latency_estimates": {"crypto.sign": 2},
    "vantle": "NotAKnownVantle", "socket": "tcp://h:1", "pid": 4294967295,
    "capabilities": ["crypto"], "methods": ["crypto.sign", "crypto.verify"],
    "extra": {"anything": [1, 2, null]},
    "semantic_mappings": {"crypto.sign": "sign", "x.y": 3},
    "signal_tiers": ["fast"], "attestation": "att", "version": "1.2.3",
    "cost_hints": [1, "a"], "Vantle": 7})"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->vantle, "NotAKnownVantle");
  EXPECT_EQ(read->pid, 4294967295u);
  EXPECT_EQ(read->methods, (std::vector<std::string>{"crypto.sign", "crypto.verify"}));
  // The mappings and the two kinds of estimates are kept as the JSON they came as: a 3 among the
  // mappings and an array of hints are both accepted.
  EXPECT_EQ(read->semantic_mappings, parsed(R"({"crypto.sign":"sign","x.y":3})"));
  EXPECT_EQ(read->signal_tiers, std::vector<std::string>{"fast"});
  EXPECT_EQ(read->attestation, "att");
  EXPECT_EQ(read->version, "1.2.3");
  EXPECT_EQ(read->cost_hints, parsed(R"([1,"a"])"));
  EXPECT_EQ(read->latency_estimates, parsed(R"({"crypto.sign":2})"));
}

// A pid is an unsigned 32-bit integer, from 0 to 4294967295. Integers outside that range, such as
// -1 and 4294967296, are an invalid value, while anything not written as an integer is an invalid
// type. That includes 1e3, which equals 1000 but is parsed as a floating-point number.
TEST(VantleAnnouncement, PidRules) {
  const struct {
    const char* pid;
    bool reads;
    const char* fragment;
  } cases[] = {
      {"null", true, ""},
      {"0", true, ""},
      {"4294967295", true, ""},
      {"-1", false, "invalid value"},
      {"4294967296", false, "invalid value"},
      {"12.5", false, "invalid type"},
      {"1e3", false, "invalid type"},
      {"\"12\"", false, "invalid type"},
  };
  for (const auto& c : cases) {
    // The pid is spliced in as text so that its spelling reaches the parser: 1e3 and 1000 would be
    // the same number in C++.
    auto read = read_vantle_announcement(
        parsed(std::string(R"({"vantle":"v","socket":"s","pid":)") + c.pid + "}"));
    EXPECT_EQ(bool(read), c.reads) << c.pid;
    // Rows that read have an empty fragment, which is not looked at.
    if (!read) {
      EXPECT_THAT(read.error().message, HasSubstr(c.fragment)) << c.pid;
      EXPECT_THAT(read.error().message, HasSubstr("VantleAnnouncement.pid")) << c.pid;
    }
  }
  // A null pid gives no pid at all, not a pid of 0.
  EXPECT_FALSE(read_vantle_announcement(parsed(R"({"vantle":"v","socket":"s","pid":null})"))->pid);
}

// A missing list reads as empty, but null is not a list and is refused. The last two checks cover
// a list element and an optional text of the wrong type.
TEST(VantleAnnouncement, ListsMayBeLeftOutButNotNull) {
  auto null_list =
      read_vantle_announcement(parsed(R"({"vantle":"v","socket":"s","capabilities":null})"));
  ASSERT_FALSE(null_list);
  EXPECT_THAT(null_list.error().message, HasSubstr("capabilities"));
  EXPECT_FALSE(read_vantle_announcement(parsed(R"({"vantle":"v","socket":"s","methods":[1]})")));
  EXPECT_FALSE(read_vantle_announcement(parsed(R"({"vantle":"v","socket":"s","version":5})")));
}

// Both values are valid, so only the result tells which one was kept.
TEST(VantleAnnouncement, ARepeatedMemberInTheTextKeepsItsLastValue) {
  auto read =
      read_vantle_announcement(parsed(R"({"vantle":"v","socket":"/a.sock","socket":"/b.sock"})"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->socket, "/b.sock");
}

// Position decides the member here: the pid is third and the version ninth. Members after the
// socket may be cut off at the end, so two elements equal the object with just those two members,
// while one element is too few.
TEST(VantleAnnouncement, ArrayFormNeedsNameAndSocketAndAtMostElevenMembers) {
  auto pair = read_vantle_announcement(parsed(R"(["v","s"])"));
  ASSERT_TRUE(pair) << pair.error().message;
  EXPECT_EQ(*pair, *read_vantle_announcement(parsed(R"({"vantle":"v","socket":"s"})")));

  auto full = read_vantle_announcement(
      parsed(R"(["v","s",7,["c"],["m"],null,["t"],null,"1.0",{"a":1},null])"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->pid, 7u);
  EXPECT_EQ(full->version, "1.0");
  // A null holds the place of an optional member, so that later ones can still be given.
  EXPECT_FALSE(full->semantic_mappings);

  auto one = read_vantle_announcement(parsed(R"(["v"])"));
  ASSERT_FALSE(one);
  EXPECT_THAT(one.error().message, HasSubstr("struct VantleAnnouncement with 11 elements"));
  // Twelve elements, one more than the record has members; each would be acceptable in its place,
  // so only the count can be the reason.
  EXPECT_FALSE(
      read_vantle_announcement(parsed(R"(["v","s",null,[],[],null,[],null,null,null,null,null])")));
}

// The family may be missing in the object form only. An array must have all five elements, unlike
// that of VantleAnnouncement, whose trailing members may be left out.
TEST(ServiceRegistration, FamilyIsOptionalAndEveryOtherMemberRequired) {
  auto read = read_service_registration(
      parsed(R"({"name":"n","endpoint":"e","capabilities":["c"],"protocols":["tarpc"]})"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, (ServiceRegistration{"n", "e", {"c"}, {"tarpc"}, std::nullopt}));

  // An empty capabilities list is a value and passes; the missing protocols list is what gets
  // refused.
  auto no_protocols =
      read_service_registration(parsed(R"({"name":"n","endpoint":"e","capabilities":[]})"));
  ASSERT_FALSE(no_protocols);
  EXPECT_THAT(no_protocols.error().message, HasSubstr("missing field `protocols`"));

  auto array = read_service_registration(parsed(R"(["n","e",[],[],"fam"])"));
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->family_id, "fam");
  auto short_array = read_service_registration(parsed(R"(["n","e",[],[]])"));
  ASSERT_FALSE(short_array);
  EXPECT_THAT(short_array.error().message, HasSubstr("struct ServiceRegistration with 5 elements"));
}

TEST(TarpcEndpoint, SocketIsOptionalAndAvailableMustBeABoolean) {
  auto read = read_tarpc_endpoint(parsed(R"({"available":false,"services":[]})"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, (TarpcEndpoint{false, std::nullopt, {}}));

  auto full = read_tarpc_endpoint(parsed(R"([true,"/run/t.sock",["discovery"]])"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(*full, (TarpcEndpoint{true, "/run/t.sock", {"discovery"}}));
  // The array holds the members in the record's own order: the socket before the services.
  EXPECT_FALSE(read_tarpc_endpoint(parsed(R"([true,["discovery"],"/run/t.sock"])")));

  // The text "true" is not converted to a boolean, and the services list has no default.
  EXPECT_FALSE(read_tarpc_endpoint(parsed(R"({"available":"true","services":[]})")));
  EXPECT_FALSE(read_tarpc_endpoint(parsed(R"({"available":true})")));
  // Two elements are too few even though the socket is optional: in an array it cannot be skipped,
  // as the services would move into its place.
  auto short_array = read_tarpc_endpoint(parsed(R"([true,["discovery"]])"));
  ASSERT_FALSE(short_array);
  EXPECT_THAT(short_array.error().message, HasSubstr("struct TarpcEndpoint with 3 elements"));
}

// White space and blank lines around the JSON are accepted, as a manifest file may end in
// newlines. The name and socket are shared strings, so copying a manifest must refer to the same
// text rather than duplicate it.
TEST(VantleManifest, ReadsItsTextAndSharesNameAndSocketBetweenCopies) {
  auto read = read_vantle_manifest(
      "  {\"vantle\":\"my-own-vantle\",\"socket\":\"/run/m.sock\",\"pid\":null}\n \n");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->vantle.view(), "my-own-vantle");
  EXPECT_EQ(read->socket.view(), "/run/m.sock");
  EXPECT_TRUE(read->capabilities.empty());
  EXPECT_FALSE(read->pid);
  const VantleManifest copy = *read;
  EXPECT_TRUE(copy.vantle.shares_with(read->vantle));
  EXPECT_TRUE(copy.socket.shares_with(read->socket));

  // In a manifest the capabilities come third and the pid fourth, the reverse of
  // VantleAnnouncement, so an array meant for one record does not fit the other.
  auto array = read_vantle_manifest(R"(["v","/s",["c"],12])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->capabilities, std::vector<std::string>{"c"});
  EXPECT_EQ(array->pid, 12u);
}

// A known member may appear only once, even when both values are equal, as with the two "/a"
// sockets in the first row. Text of nothing but spaces fails like empty text, and a second object
// after the first is refused rather than ignored.
TEST(VantleManifest, RefusesRepeatedMembersAndTrailingText) {
  const struct {
    const char* text;
    const char* fragment;
  } cases[] = {
      {R"({"vantle":"v","socket":"/a","socket":"/a"})", "duplicate field `socket`"},
      {R"({"vantle":"v","socket":"/a","vantle":"w"})", "duplicate field `vantle`"},
      {R"({"vantle":"v","socket":"/a"} {"vantle":"w","socket":"/b"})", "trailing characters"},
      {"", "EOF"},
      {"   ", "EOF"},
      {R"({"vantle":"v"})", "missing field `socket`"},
      {R"({"vantle":"v","socket":"/a","pid":-1})", "invalid value"},
  };
  for (const auto& c : cases) {
    auto read = read_vantle_manifest(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_THAT(read.error().message, HasSubstr(c.fragment)) << c.text;
  }
  // A repeated member that the manifest does not know is skipped like any unknown member.
  EXPECT_TRUE(read_vantle_manifest(R"({"vantle":"v","socket":"/a","x":1,"x":2})"));
}

// Runs all four readers on each scalar. The manifest reader gets the raw text and the others the
// parsed value, yet the refusals must have the same form and name the reader's own record.
TEST(Announcements, AnythingButAnObjectOrArrayNamesTheExpectedRecord) {
  for (const char* text : {R"("v")", "12", "null", "true"}) {
    const auto value = parsed(text);
    const struct {
      std::string message;
      const char* record;
    } cases[] = {
        {read_vantle_announcement(value).error().message, "struct VantleAnnouncement"},
        {read_service_registration(value).error().message, "struct ServiceRegistration"},
        {read_tarpc_endpoint(value).error().message, "struct TarpcEndpoint"},
        {read_vantle_manifest(text).error().message, "struct VantleManifest"},
    };
    for (const auto& c : cases) {
      EXPECT_THAT(c.message, HasSubstr("invalid type")) << text;
      EXPECT_THAT(c.message, HasSubstr(c.record)) << text;
    }
  }
}

}  // namespace
}  // namespace halvex::types
