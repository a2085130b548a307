/*
 * Turns UTC times in nanoseconds into RFC 3339 text and back. For parsing, a Cursor reads the
 * fields in order and holds on to the first syntax error; parse_rfc3339 looks at that error once,
 * after the last read, and only then checks ranges, builds the date and applies the offset. For
 * writing, write_rfc3339 splits the count into seconds and fraction, and the two string-returning
 * functions build on it.
 */
#include "base/utc_time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>

namespace halvex::base {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Walks the text left to right; the first problem is kept and later reads do nothing.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Exactly `count` ASCII digits.
  int digits(std::size_t count) {
    // On an error the value returned is partial or zero, so it must not be used until error() has
    // been checked.
    int value = 0;
    for (std::size_t i = 0; i < count && !error_; ++i) {
      if (pos_ >= text_.size()) {
        error_ = Rfc3339Error::kPrematureEnd;
      } else if (!is_digit(text_[pos_])) {
        error_ = Rfc3339Error::kInvalidCharacters;
      } else {
        value = value * 10 + (text_[pos_++] - '0');
      }
    }
    return value;
  }

  // One of the `accepted` characters, which is returned.
  char one_of(std::string_view accepted) {
    if (error_) return '\0';
    if (pos_ >= text_.size()) {
      error_ = Rfc3339Error::kPrematureEnd;
      return '\0';
    }
    if (accepted.find(text_[pos_]) == std::string_view::npos) {
      error_ = Rfc3339Error::kInvalidCharacters;
      return '\0';
    }
    return text_[pos_++];
  }

  // The fraction of a second after a '.', in nanoseconds; digits past the ninth are dropped.
  std::int64_t fraction() {
    // The fraction is optional: without a '.' the position stays where it is, ready for the zone.
    if (error_ || pos_ >= text_.size() || text_[pos_] != '.') return 0;
    ++pos_;
    std::int64_t value = 0;
    std::size_t count = 0;
    for (; pos_ < text_.size() && is_digit(text_[pos_]); ++pos_, ++count) {
      // Later digits are still consumed and counted but not added, which keeps the value below one
      // second: ".1234567891" gives 123456789.
      if (count < 9) value = value * 10 + (text_[pos_] - '0');
    }
    // A '.' needs at least one digit: "00.Z" is an invalid character, and a text that ends at the
    // '.' is a premature end.
    if (count == 0) {
      error_ = pos_ < text_.size() ? Rfc3339Error::kInvalidCharacters : Rfc3339Error::kPrematureEnd;
    }
    // Scales a short fraction to nanoseconds: ".25" leaves value 25 and count 2, and seven more
    // factors of ten give 250000000.
    for (; count < 9; ++count) value *= 10;
    return value;
  }

  void end() {
    if (!error_ && pos_ != text_.size()) error_ = Rfc3339Error::kTrailingInput;
  }

  const std::optional<Rfc3339Error>& error() const { return error_; }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // A view, so the text must outlive the cursor.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<Rfc3339Error> error_;
};

}  // namespace

UtcTime now_utc() {
  // The tick of system_clock depends on the standard library, hence the explicit conversion.
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string_view message(Rfc3339Error error) {
  switch (error) {
    case Rfc3339Error::kPrematureEnd:
      return "premature end of input";
    case Rfc3339Error::kInvalidCharacters:
      return "input contains invalid characters";
    case Rfc3339Error::kOutOfRange:
      return "input is out of range";
    case Rfc3339Error::kImpossible:
      return "no possible date and time matching input";
    case Rfc3339Error::kTrailingInput:
      return "trailing input";
  }
  // Reached only by a value that is none of the enumerators above.
  return "invalid date and time";
}

void write_rfc3339(std::string& out, UtcTime time) {
  // Split into whole seconds and the fraction by hand: near the ends of the range, a whole day
  // or second in nanoseconds no longer fits the 64-bit count.
  std::int64_t whole_seconds = time.time_since_epoch().count() / kNanosPerSecond;
  std::int64_t fraction = time.time_since_epoch().count() % kNanosPerSecond;
  // Division truncates towards zero, so times before 1970 can leave a negative remainder. -1 ns
  // gives second 0 and fraction -1, which becomes second -1 and 999999999, written as
  // 1969-12-31T23:59:59.999999999Z.
  if (fraction < 0) {
    fraction += kNanosPerSecond;
    --whole_seconds;
  }
  const std::chrono::sys_seconds second{std::chrono::seconds(whole_seconds)};
  // Rounds down rather than towards zero, so that `second - day` is 0 to 86399 before 1970 too.
  const auto day = std::chrono::floor<std::chrono::days>(second);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss<std::chrono::seconds> clock(second - day);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                 clock.seconds().count());
  // 500000000 is written as .500, 1500000 as .001500 and 1 as .000000001.
  if (fraction % 1'000'000 == 0) {
    if (fraction != 0) fmt::format_to(std::back_inserter(out), ".{:03}", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:06}", fraction / 1'000);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:09}", fraction);
  }
  out.push_back('Z');
}

std::string to_rfc3339(UtcTime time) {
  std::string out;
  write_rfc3339(out, time);
  return out;
}

std::string to_rfc3339_offset(UtcTime time) {
  std::string text = to_rfc3339(time);
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  text += "+00:00";
  return text;
}

boost::system::result<UtcTime, Rfc3339Error> parse_rfc3339(std::string_view text) {
  Cursor in(text);
  const int year = in.digits(4);
  in.one_of("-");
  const int month = in.digits(2);
  in.one_of("-");
  const int day = in.digits(2);
  in.one_of("Tt ");
  const int hour = in.digits(2);
  in.one_of(":");
  const int minute = in.digits(2);
  in.one_of(":");
  const int second = in.digits(2);
  const std::int64_t fraction = in.fraction();
  // After an earlier error this is '\0', so the offset fields are not read and both stay 0.
  const char zone = in.one_of("Zz+-");
  int offset_hour = 0;
  int offset_minute = 0;
  if (zone == '+' || zone == '-') {
    offset_hour = in.digits(2);
    in.one_of(":");
    offset_minute = in.digits(2);
  }
  in.end();
  if (in.error()) return *in.error();

  if (offset_hour > 23 || offset_minute > 59) return Rfc3339Error::kOutOfRange;
  // The offset is local time minus UTC and is therefore subtracted below: 12:00:00+02:00 gives 120
  // minutes and becomes 10:00:00 UTC.
  const int offset_minutes = (zone == '-' ? -1 : 1) * (offset_hour * 60 + offset_minute);
  // Day 31 passes here for every month; a day that the month lacks, such as April 31, is caught by
  // date.ok() and reported as kImpossible.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return Rfc3339Error::kOutOfRange;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return Rfc3339Error::kImpossible;

  // Whole seconds since the epoch fit easily in 64 bits for years 0000 to 9999; nanoseconds
  // do not, so they are counted in 128 bits and checked against what UtcTime holds.
  const std::int64_t seconds =
      static_cast<std::int64_t>(std::chrono::sys_days(date).time_since_epoch().count()) * 86'400 +
      hour * 3'600 + minute * 60 + second - offset_minutes * 60;
  // The fraction counts forward before 1970 as well: 1969-12-31T23:59:59.5Z is -1 second plus
  // 500000000, or -500000000 ns.
  const __int128 nanos = static_cast<__int128>(seconds) * kNanosPerSecond + fraction;
  if (nanos < std::numeric_limits<std::int64_t>::min() ||
      nanos > std::numeric_limits<std::int64_t>::max()) {
    return Rfc3339Error::kOutOfRange;
  }
  return UtcTime(nanoseconds(static_cast<std::int64_t>(nanos)));
}

// Boost's result finds this by argument-dependent lookup, so it must stay in the namespace of
// Rfc3339Error.
void throw_exception_from_error(const Rfc3339Error& error, const boost::source_location&) {
  throw std::runtime_error(std::string(message(error)));
}

}  // namespace halvex::base
