/*
 * Checks the conversion between UtcTime and RFC 3339 text in both directions. to_rfc3339 is
 * compared with exact strings, and parse_rfc3339 with exact instants or with the error kind it
 * returns. The last test feeds the writer's output back into the parser. Expected instants come
 * from a calendar day plus a duration since midnight, so they do not depend on the parser they are
 * used to check.
 */
#include "base/utc_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace halvex::base {
namespace {

using namespace std::chrono;

UtcTime at(sys_days day, nanoseconds since_midnight) { return UtcTime(day + since_midnight); }

// The fraction grows in groups of three digits: none, 3, 6 or 9. 120'500 microseconds is 0.1205 s,
// which does not fit in three digits, so six are written: .120500.
TEST(UtcTime, WritesTheFewestFractionDigitsThatHoldTheValue) {
  const sys_days day = 2024y / March / 5;
  const struct {
    nanoseconds since_midnight;
    const char* text;
  } cases[] = {
      {hours(13) + minutes(7) + seconds(9), "2024-03-05T13:07:09Z"},
      {seconds(9) + milliseconds(120), "2024-03-05T00:00:09.120Z"},
      {seconds(9) + microseconds(1), "2024-03-05T00:00:09.000001Z"},
      {seconds(9) + microseconds(120'500), "2024-03-05T00:00:09.120500Z"},
      {seconds(9) + nanoseconds(1), "2024-03-05T00:00:09.000000001Z"},
      {seconds(9) + nanoseconds(999'999'999), "2024-03-05T00:00:09.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_rfc3339(at(day, c.since_midnight)), c.text);
}

TEST(UtcTime, WritesTimesBeforeTheEpochAndAtTheEdgesOfTheRange) {
  // One nanosecond before the epoch belongs to the previous second, so the split into seconds and
  // fraction has to round down, not towards zero.
  EXPECT_EQ(to_rfc3339(UtcTime(nanoseconds(-1))), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(to_rfc3339(UtcTime(nanoseconds(0))), "1970-01-01T00:00:00Z");
  // The largest signed 64-bit nanosecond count is 9223372036854775807, hence the fraction
  // .854775807.
  EXPECT_EQ(to_rfc3339(UtcTime::max()), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(to_rfc3339(UtcTime::min()), "1677-09-21T00:12:43.145224192Z");
}

// The offset is subtracted from the written time: 06:30 at -05:30 becomes 06:30 + 5:30 = 12:00.
// This can move the date back, as 00:30 on 1 March at +01:00 is 23:30 on the leap day.
TEST(UtcTime, ReadsOffsetsAndConvertsThemToUtc) {
  const UtcTime noon = at(2024y / March / 5, hours(12));
  const struct {
    const char* text;
    UtcTime expected;
  } cases[] = {
      {"2024-03-05T12:00:00Z", noon},
      {"2024-03-05T14:00:00+02:00", noon},
      {"2024-03-05T06:30:00-05:30", noon},
      {"2024-03-05T12:00:00-00:00", noon},
      {"2024-03-06T01:59:00+13:59", noon},
      {"2024-03-05t12:00:00z", noon},
      {"2024-03-05 12:00:00Z", noon},
      {"2024-03-05T12:00:00.5Z", noon + milliseconds(500)},
      {"2024-03-05T12:00:00.000000001Z", noon + nanoseconds(1)},
      {"2024-03-05T12:00:00.1234567891Z", noon + nanoseconds(123'456'789)},
      {"2024-03-05T01:00:00.25+01:00", at(2024y / March / 5, milliseconds(250))},
      {"2024-03-01T00:30:00+01:00", at(2024y / February / 29, minutes(23 * 60 + 30))},
  };
  for (const auto& c : cases) {
    auto time = parse_rfc3339(c.text);
    ASSERT_TRUE(time) << c.text << ": " << message(time.error());
    EXPECT_EQ(*time, c.expected) << c.text;
  }
}

// kOutOfRange covers a field beyond its own limits and a date beyond what UtcTime can hold, such
// as year 9999. kImpossible is for fields that are each in range but name no real day, such as 31
// April.
TEST(UtcTime, RefusesTextsThatAreNotDateTimes) {
  const struct {
    const char* text;
    Rfc3339Error error;
  } cases[] = {
      {"", Rfc3339Error::kPrematureEnd},
      {"2024-03-05", Rfc3339Error::kPrematureEnd},
      {"2024-03-05T12:00:00", Rfc3339Error::kPrematureEnd},
      {"2024-03-05T12:00:00.", Rfc3339Error::kPrematureEnd},
      {"2024-03-05T12:00:00+02", Rfc3339Error::kPrematureEnd},
      {"2024-3-05T12:00:00Z", Rfc3339Error::kInvalidCharacters},
      {"2024-03-05X12:00:00Z", Rfc3339Error::kInvalidCharacters},
      {"2024-03-05T12:00:00.Z", Rfc3339Error::kInvalidCharacters},
      {"2024-03-05T12:00:00+0200", Rfc3339Error::kInvalidCharacters},
      {"2024-03-05T12:00:00 Z", Rfc3339Error::kInvalidCharacters},
      {"2024-03-05T12:00:00Zjunk", Rfc3339Error::kTrailingInput},
      {"2024-13-05T12:00:00Z", Rfc3339Error::kOutOfRange},
      {"2024-03-05T24:00:00Z", Rfc3339Error::kOutOfRange},
      {"2024-03-05T12:00:60Z", Rfc3339Error::kOutOfRange},
      {"2024-03-05T12:00:00+24:00", Rfc3339Error::kOutOfRange},
      {"9999-12-31T23:59:59Z", Rfc3339Error::kOutOfRange},
      {"1600-01-01T00:00:00Z", Rfc3339Error::kOutOfRange},
      {"2023-02-29T12:00:00Z", Rfc3339Error::kImpossible},
      {"2024-04-31T12:00:00Z", Rfc3339Error::kImpossible},
  };
  for (const auto& c : cases) {
    auto time = parse_rfc3339(c.text);
    ASSERT_FALSE(time) << c.text;
    EXPECT_EQ(time.error(), c.error) << c.text << ": " << message(time.error());
  }
}

// The two extremes check that the parser accepts the very ends of the range without overflowing on
// the way.
TEST(UtcTime, WrittenTextReadsBackToTheNanosecond) {
  const UtcTime times[] = {now_utc(), UtcTime::max(), UtcTime::min(), UtcTime(nanoseconds(-1)),
                           at(2000y / January / 1, milliseconds(1))};
  for (const auto time : times) {
    auto back = parse_rfc3339(to_rfc3339(time));
    ASSERT_TRUE(back) << to_rfc3339(time);
    EXPECT_EQ(*back, time);
  }
}

}  // namespace
}  // namespace halvex::base
