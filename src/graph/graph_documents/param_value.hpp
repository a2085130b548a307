#pragma once

// The values of a deployment graph node's `params` table, and the generic TOML value kept
// wherever a document part has no fixed record (the further keys of open-ended tables, whole
// documents read without a schema).
//
// A parameter value takes its shape from the TOML value by trying string, integer, float,
// boolean, array and map in that order. The two value kinds differ in two places: an integer
// above 2^63 - 1 is a float parameter but no generic value, and a date-time is a parameter map
// with the single key "$__toml_private_datetime" but a generic value of its own kind. Their JSON
// forms agree: a date-time is that one-member object either way.

#include "graph/graph_documents/decoding.hpp"

#include <boost/json/value.hpp>

#include <toml++/toml.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvex::graph_documents {

// The key under which a date-time passes a reader that knows only plain kinds.
inline constexpr std::string_view kDatetimeMarker = "$__toml_private_datetime";

// A TOML offset date-time, local date-time, local date or local time.
struct TomlDatetime {
  std::optional<toml::date> date;
  std::optional<toml::time> time;
  std::optional<toml::time_offset> offset;

  // The date-time a TOML value holds, or none when it holds another kind.
  static std::optional<TomlDatetime> of(const toml::node& node);

  // 1979-05-27T07:32:00Z, 07:32:00.5, 1979-05-27T07:32:00-07:00: a space between date and time
  // becomes "T", the fraction loses its trailing zeros, a zero offset shows as "Z".
  std::string text() const;

  friend bool operator==(const TomlDatetime&, const TomlDatetime&) = default;
};

struct ParamValue {
  using Array = std::vector<ParamValue>;
  // Ordered by key so that the JSON form lists members in ascending byte order.
  using Map = std::map<std::string, ParamValue, std::less<>>;
  std::variant<std::string, std::int64_t, double, bool, Array, Map> value;

  static Decoding<ParamValue> deserialize(const toml::node& node);
  // Numbers keep their kind; a NaN or infinite float becomes null.
  boost::json::value to_json() const;

  friend bool operator==(const ParamValue&, const ParamValue&) = default;
};

using ParamTable = ParamValue::Map;

// A node's `params` value: a table (a section, sub-table or inline table; a bare date-time is
// taken in its marker-table form), each entry read as a ParamValue. The first failing entry
// fails the table, with its key in front of the error's path.
Decoding<ParamTable> read_param_table(const toml::node& node);
boost::json::value param_table_to_json(const ParamTable& table);

struct TomlValue {
  using Array = std::vector<TomlValue>;
  using Table = std::map<std::string, TomlValue, std::less<>>;
  std::variant<std::string, std::int64_t, double, bool, TomlDatetime, Array, Table> value;

  static Decoding<TomlValue> deserialize(const toml::node& node);
  // A date-time becomes the one-member marker object; a NaN or infinite float becomes null.
  boost::json::value to_json() const;

  friend bool operator==(const TomlValue&, const TomlValue&) = default;
};

}  // namespace halvex::graph_documents
