#pragma once

#include "base/json_string.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::json {

// How a JSON value is written. The system's texts are compact unless a caller asks for pretty
// output; objects keep their insertion order unless sorted keys are asked for (a JSON value
// that stands for a map is written with its keys in ascending byte order).
struct WriteOptions {
  bool pretty = false;
  bool sorted_keys = false;
};

// Appends the text of `value` to `out`.
void write(std::string& out, const boost::json::value& value, WriteOptions options = {});

// The text of `value` as a new string.
std::string to_text(const boost::json::value& value, WriteOptions options = {});

// Compact text with every object's members in ascending byte order of their names.
std::string to_sorted_text(const boost::json::value& value);

// A copy of `value` whose objects, at every depth, hold their members in ascending byte order of
// their names, for callers that write it with a writer keeping insertion order.
boost::json::value sorted_copy(const boost::json::value& value);

// The members of `object` in ascending byte order of their names, whatever order they were
// written in; the pointers stand as long as the object does.
std::vector<const boost::json::key_value_pair*> members_by_key(const boost::json::object& object);

// Pretty text (two-space indent, "key": value), keys in insertion order unless asked otherwise.
std::string to_pretty_text(const boost::json::value& value, bool sorted_keys = false);

// Pieces for writers that build a record's text directly, member by member.
// `text` as a JSON string, quotes included (base::append_json_string).
inline void write_string(std::string& out, std::string_view text) {
  base::append_json_string(out, text);
}
void write_int(std::string& out, std::int64_t number);
void write_uint(std::string& out, std::uint64_t number);
// Shortest text that reads back as the same double; whole values keep ".0" (1.0, 1e20, 0.25).
// Values that JSON cannot hold (NaN, infinities) are written as null.
void write_double(std::string& out, double number);
// The same for a 32-bit number: the shortest text that reads back as the same float (0.95 stays
// 0.95, not the double's 0.949999988079071), with plain decimals up to 13 integer digits and
// down to 5 zeros after the point; NaN and infinities as null.
void write_float(std::string& out, float number);

}  // namespace halvex::json
