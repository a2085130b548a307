/*
 * Checks the provider record in two parts: its score, and its JSON forms. Scores are taken at a
 * fixed instant so that the breaker's time window can be tested to the second. The stored form
 * must read back to an equal record, the reader takes an object or a positional array and names
 * the offending member, and the listing form is for output, with null where a number is not
 * finite.
 */
#include "routing/learned_routing/provider_weight.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace halvex::learned_routing {
namespace {

using namespace std::chrono;

// Noon UTC, the reference for the breaker ages, the nanosecond timestamp and the +02:00 offset.
const base::UtcTime kNow = base::UtcTime(sys_days(2024y / May / 1) + hours(12));

ProviderWeight fresh() { return ProviderWeight::new_record("crypto", "ferrox"); }

TEST(ProviderWeightScore, FollowsTheFormulaAndTheBreakerWindow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    ProviderWeight record;
    double expected;
  };
  auto with = [](auto change) {
    ProviderWeight record = fresh();
    change(record);
    return record;
  };
  // A negative age places the opening after kNow, as if the clock had been set back.
  auto tripped = [&](seconds ago) {
    return with([=](ProviderWeight& r) {
      r.circuit_open = true;
      r.circuit_opened_at = kNow - ago;
    });
  };
  // The finite rows fit affinity × (1 - error) / (1 + latency / 100) - cost / 1000, plus 0.1 while
  // successes and failures together are below five. A new record gives 0.5 / 1.5 + 0.1 = 0.4333;
  // the cost row gives 1 × 0.5 / 2 - 0.25 = 0. An open breaker forces 0 until 30 seconds have
  // passed, and an opening in the future counts as inside that window. A zero divisor or
  // non-finite input gives 0, so a score stays comparable.
  const Case cases[] = {
      {"new record, exploration bonus", fresh(), 0.43333333333333335},
      {"four outcomes keep the bonus", with([](auto& r) { r.success_count = 4; }),
       0.43333333333333335},
      {"five outcomes end it", with([](auto& r) {
         r.success_count = 3;
         r.failure_count = 2;
       }),
       0.3333333333333333},
      {"cost hint cancels the rest", with([](auto& r) {
         r.ewma_latency_ms = 100;
         r.ewma_error_rate = 0.5;
         r.affinity = 1.0;
         r.cost_hint = 250.0;
         r.success_count = 10;
       }),
       0.0},
      {"large cost hint goes negative", with([](auto& r) {
         r.cost_hint = 1000.0;
         r.success_count = 10;
       }),
       1.0 / 3.0 - 1.0},
      {"breaker tripped 29 s ago", tripped(seconds(29)), 0.0},
      {"breaker tripped 30 s ago scores normally", tripped(seconds(30)), 0.43333333333333335},
      {"clock went back", tripped(seconds(-5)), 0.0},
      {"open without a time scores normally", with([](auto& r) { r.circuit_open = true; }),
       0.43333333333333335},
      {"latency making the divisor zero", with([](auto& r) { r.ewma_latency_ms = -100; }), 0.0},
      {"latency not a number", with([=](auto& r) { r.ewma_latency_ms = nan; }), 0.0},
      {"infinite cost hint", with([=](auto& r) { r.cost_hint = inf; }), 0.0},
      {"infinite affinity", with([=](auto& r) { r.affinity = inf; }), 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(c.record.score_at(kNow), c.expected) << c.name;
  }
  // Without an open breaker the clock plays no part.
  EXPECT_DOUBLE_EQ(fresh().score(), 0.43333333333333335);
}

TEST(ProviderWeightText, StoredFormKeepsDeclarationOrderAndReadsBack) {
  // Members follow declaration order, whole doubles keep their ".0", and unset optionals are
  // written as null instead of being left out.
  EXPECT_EQ(fresh().to_stored_text(),
            R"({"provider":"ferrox","capability":"crypto","ewma_latency_ms":50.0,)"
            R"("ewma_error_rate":0.0,"success_count":0,"failure_count":0,"affinity":0.5,)"
            R"("cost_hint":null,"topology_affinity":1.0,"circuit_open":false,)"
            R"("circuit_opened_at":null,"consecutive_failures":0})");

  ProviderWeight record = fresh();
  record.ewma_latency_ms = 95.25;
  record.ewma_error_rate = 0.83193;
  // The largest 64-bit value would be rounded if it passed through a double, so equality below
  // shows that counters travel as integers.
  record.success_count = 18446744073709551615u;
  record.failure_count = 7;
  record.affinity = 0.1;
  record.cost_hint = 12.0;
  record.topology_affinity = 0.75;
  record.circuit_open = true;
  // Nine fractional digits must survive, or the record read back would differ.
  record.circuit_opened_at = kNow + nanoseconds(123'456'789);
  record.consecutive_failures = 4294967295u;
  const std::string text = record.to_stored_text();
  EXPECT_NE(text.find(R"("cost_hint":12.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("circuit_opened_at":"2024-05-01T12:00:00.123456789Z")"), std::string::npos)
      << text;
  auto back = ProviderWeight::deserialize(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, record);
}

TEST(ProviderWeightText, ReaderAcceptsTheGivenFormsAndNamesWhatIsWrong) {
  // Without braces, so a row can append members. It leaves out cost_hint and circuit_opened_at,
  // which makes the first row show that these two may be absent.
  const std::string full =
      R"("provider":"p","capability":"c","ewma_latency_ms":50,"ewma_error_rate":0.5,)"
      R"("success_count":1,"failure_count":2,"affinity":0.5,"topology_affinity":1.0,)"
      R"("circuit_open":false,"consecutive_failures":2)";
  // The array form is positional and needs exactly 12 elements, nulls included. A repeated member
  // is an error and does not overwrite the first. The last row has both a null latency and missing
  // members, and the missing provider is what gets named.
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"{" + full + "}", nullptr},
      {"{" + full + R"(,"cost_hint":null,"circuit_opened_at":null,"extra":[1])" + "}", nullptr},
      {R"(["p","c",50.0,0.0,0,0,0.5,null,1.0,true,"2024-05-01T14:00:00+02:00",5])", nullptr},
      {R"({"provider":"p","capability":"c","ewma_latency_ms":50.0,"ewma_error_rate":0.0,)"
       R"("success_count":0,"failure_count":0,"affinity":0.5,"circuit_open":false,)"
       R"("consecutive_failures":0})",
       "missing field `topology_affinity`"},
      {"{" + full + R"(,"affinity":0.5})", "duplicate field `affinity`"},
      {R"(["p","c",50.0,0.0,0,0,0.5,null,1.0,false,null])",
       "invalid length 11, expected struct ProviderWeight with 12 elements"},
      {R"(["p","c",50.0,0.0,0,0,0.5,null,1.0,false,null,0,0])", "invalid length 13"},
      {R"("p")", "invalid type: string \"p\", expected struct ProviderWeight"},
      {R"({"ewma_latency_ms":null})", "missing field `provider`"},
  };
  for (const auto& c : cases) {
    auto read = ProviderWeight::deserialize(c.text);
    if (!c.error) {
      EXPECT_TRUE(read) << c.text << ": " << read.error().message;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().message.find(c.error), std::string::npos)
          << c.text << " gave " << read.error().message;
    }
  }

  auto array = ProviderWeight::deserialize(
      R"(["p","c",50.0,0.0,0,0,0.5,null,1.0,true,"2024-05-01T14:00:00+02:00",5])");
  ASSERT_TRUE(array);
  // 14:00 at +02:00 is 12:00 UTC.
  EXPECT_EQ(array->circuit_opened_at, kNow) << "offset converted to UTC";
  EXPECT_FALSE(array->cost_hint);

  // One wrong member at a time, in a record that otherwise reads.
  const struct {
    const char* member;
    const char* value;
  } wrong[] = {
      {"ewma_latency_ms", "null"},
      {"ewma_error_rate", "\"0.5\""},
      {"success_count", "-1"},
      {"failure_count", "1.5"},
      {"consecutive_failures", "4294967296"},
      {"circuit_open", "1"},
      {"provider", "7"},
      {"circuit_opened_at", "\"yesterday\""},
      {"cost_hint", "\"cheap\""},
  };
  const boost::json::object valid = json::read("{" + full + "}")->as_object();
  for (const auto& w : wrong) {
    // A new copy for each row, so one bad member does not linger into the next.
    boost::json::object object = valid;
    // This replaces a member that is present and adds the two optional ones, which the base text
    // lacks.
    object[w.member] = *json::read(w.value);
    auto read = ProviderWeight::from_json(object);
    ASSERT_FALSE(read) << w.member << "=" << w.value;
    EXPECT_NE(read.error().message.find(w.member), std::string::npos) << read.error().message;
  }
}

TEST(ProviderWeightText, ListingFormIsAnArrayOfSortedObjectsWithNullForNonFinite) {
  ProviderWeight odd = ProviderWeight::new_record("ai", "vimble");
  // A null latency written here would be refused by the reader, so a listing with such a value
  // cannot serve as stored text.
  odd.ewma_latency_ms = std::numeric_limits<double>::infinity();
  odd.cost_hint = std::numeric_limits<double>::quiet_NaN();
  odd.affinity = 0.1f;
  const ProviderWeight records[] = {fresh(), odd};
  const auto listed = ProviderWeight::to_json_value(records);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("provider"), "ferrox");
  // Keys come out alphabetically here, in contrast to the declaration order of the stored form;
  // 0.1f shows its widened digits.
  EXPECT_EQ(json::to_sorted_text(listed[1]),
            R"({"affinity":0.10000000149011612,"capability":"ai","circuit_open":false,)"
            R"("circuit_opened_at":null,"consecutive_failures":0,"cost_hint":null,)"
            R"("ewma_error_rate":0.0,"ewma_latency_ms":null,"failure_count":0,)"
            R"("provider":"vimble","success_count":0,"topology_affinity":1.0})");
}

}  // namespace
}  // namespace halvex::learned_routing
