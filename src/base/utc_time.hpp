#pragma once

#include <boost/system/result.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace halvex::base {

// A point in time in UTC, to the nanosecond (from 1677-09-21 to 2262-04-11).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current time from the system's real-time clock.
UtcTime now_utc();

// Why a text is not an RFC 3339 date and time.
enum class Rfc3339Error {
  kPrematureEnd,       // the text stops before the date and time are complete
  kInvalidCharacters,  // a character that does not belong where it stands
  kOutOfRange,         // a field beyond its range, or a time outside what UtcTime holds
  kImpossible,         // a date that does not exist, such as February 30
  kTrailingInput,      // something after the offset
};

std::string_view message(Rfc3339Error error);

// Appends `time` in RFC 3339 form in UTC: "YYYY-MM-DDTHH:MM:SS", then the fraction of a second
// only when it is not zero, with 3, 6 or 9 digits (the fewest that hold it exactly), then "Z".
void write_rfc3339(std::string& out, UtcTime time);
std::string to_rfc3339(UtcTime time);
// The same with the zero offset spelled out, "+00:00" in place of "Z", as the Neural API's
// replies write their times.
std::string to_rfc3339_offset(UtcTime time);

// Reads an RFC 3339 date and time with any UTC offset ("Z" or +HH:MM / -HH:MM) and converts it
// to UTC. "t" and "z" are accepted in lower case, and a blank in place of "T", as RFC 3339
// allows; fraction digits past the ninth are dropped. Leap seconds (second 60) are refused,
// since UtcTime cannot hold them.
boost::system::result<UtcTime, Rfc3339Error> parse_rfc3339(std::string_view text);

// Lets result<UtcTime, Rfc3339Error>::value() report the message when a caller insists.
[[noreturn]] void throw_exception_from_error(const Rfc3339Error& error,
                                             const boost::source_location& location);

}  // namespace halvex::base
