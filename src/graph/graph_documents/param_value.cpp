/*
 * Converts parsed TOML nodes into two kinds of value tree, ParamValue and TomlValue, and both
 * kinds into JSON. Each deserialize tests the node's kind, recurses into arrays and tables, and
 * puts the index or key in front of an inner error on its way out. They part at date-times:
 * ParamValue stores the text in a marker map, while TomlValue keeps a TomlDatetime and also turns
 * a marker table back into one. TomlDatetime::text writes the marker's content, so its output must
 * stay readable by datetime_from_marker.
 */
#include "graph/graph_documents/param_value.hpp"

#include "base/json/number.hpp"
#include "base/toml_text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <utility>

namespace halvex::graph_documents {

namespace {

boost::json::value marker_object(const TomlDatetime& stamp) {
  boost::json::object object;
  object[kDatetimeMarker] = stamp.text();
  return object;
}

// An array element's place in the key path is its 0-based index.
std::string index_key(std::size_t index) { return std::to_string(index); }

// A value held back in its plain form, the marker table, turns into a date-time again. The
// text is parsed as the value of a one-key document so that the TOML reader's own date-time
// grammar decides; anything else in the text (a second key, a non-date value) is refused.
Decoding<TomlDatetime> datetime_from_marker(const toml::node& marker_value) {
  const auto* text = marker_value.as_string();
  if (text == nullptr) return invalid_type(marker_value, "a date-time text");
  const auto refused = [&] {
    return error_at(marker_value, fmt::format("invalid date-time: {}", text->get()));
  };
  // The one-key test below would not catch every line break: "1979-05-27" followed by an LF still
  // parses as a single key, so such text is refused here.
  if (text->get().find_first_of("\r\n") != std::string::npos) return refused();
  auto parsed = base::parse_toml(fmt::format("v = {}", text->get()), "date-time");
  if (!parsed || parsed->size() != 1) return refused();
  const toml::node* value = parsed->get("v");
  if (value == nullptr) return refused();
  // Text such as 5 parses well as "v = 5" but is no date-time, so it is refused at this point.
  auto stamp = TomlDatetime::of(*value);
  if (!stamp) return refused();
  return *stamp;
}

}  // namespace

// Which fields are set tells the four TOML kinds apart: a local date has only `date`, a local time
// only `time`, and a date-time has both, with `offset` present only when one was written.
std::optional<TomlDatetime> TomlDatetime::of(const toml::node& node) {
  if (const auto* value = node.as_date_time()) {
    const toml::date_time& stamp = value->get();
    return TomlDatetime{stamp.date, stamp.time, stamp.offset};
  }
  if (const auto* value = node.as_date()) return TomlDatetime{value->get(), std::nullopt, {}};
  if (const auto* value = node.as_time()) return TomlDatetime{std::nullopt, value->get(), {}};
  return std::nullopt;
}

std::string TomlDatetime::text() const {
  std::string text;
  if (date) {
    text.append(fmt::format("{:04}-{:02}-{:02}", date->year, date->month, date->day));
  }
  if (date && time) text.push_back('T');
  if (time) {
    text.append(fmt::format("{:02}:{:02}:{:02}", time->hour, time->minute, time->second));
    // The fraction is padded to nine digits before trimming so that its leading zeros survive:
    // 5000000 ns becomes "005000000" and then ".005". The non-zero test guarantees a digit to stop
    // at; with zero, the erase would empty the string and leave a bare ".".
    if (time->nanosecond != 0) {
      std::string fraction = fmt::format("{:09}", time->nanosecond);
      fraction.erase(fraction.find_last_not_of('0') + 1);
      text.append(".").append(fraction);
    }
  }
  if (offset) {
    const int minutes = offset->minutes;
    // The TOML reader keeps "Z" and "+00:00" alike as a zero offset; both show as "Z".
    if (minutes == 0) {
      text.push_back('Z');
    } else {
      // The sign is written separately because division and remainder of a negative number would
      // both be negative. An offset of -90 gives magnitude 90 and so "-01:30"; -30 gives "-00:30",
      // keeping a sign that the zero hour could not show.
      const int magnitude = std::abs(minutes);
      text.append(
          fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60));
    }
  }
  return text;
}

Decoding<ParamValue> ParamValue::deserialize(const toml::node& node) {
  // The TOML reader holds integers as signed 64-bit values and refuses wider ones, and refuses
  // float literals beyond the double range, while parsing; what reaches here always has a shape.
  if (const auto* text = node.as_string()) return ParamValue{text->get()};
  if (const auto* number = node.as_integer()) return ParamValue{number->get()};
  if (const auto* number = node.as_floating_point()) return ParamValue{number->get()};
  if (const auto* flag = node.as_boolean()) return ParamValue{flag->get()};
  if (const auto* array = node.as_array()) {
    Array elements;
    elements.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      auto element = deserialize((*array)[i]);
      // Each level adds its own index or key as the error passes outward, so the finished path
      // leads from the outermost container to the bad value. One bad element fails the whole
      // array.
      if (!element) return in_field(index_key(i), (*array)[i], std::move(element.error()));
      elements.push_back(std::move(*element));
    }
    return ParamValue{std::move(elements)};
  }
  if (const auto* table = node.as_table()) {
    Map entries;
    for (const auto& [key, value] : *table) {
      auto entry = deserialize(value);
      if (!entry) return in_field(key.str(), value, std::move(entry.error()));
      entries.emplace(std::string(key.str()), std::move(*entry));
    }
    return ParamValue{std::move(entries)};
  }
  // A date-time has no alternative of its own in ParamValue, so it becomes a one-entry map:
  // 07:32:00.5 is stored as the string "07:32:00.5" under kDatetimeMarker.
  if (auto stamp = TomlDatetime::of(node)) {
    Map marker;
    marker.emplace(std::string(kDatetimeMarker), ParamValue{stamp->text()});
    return ParamValue{std::move(marker)};
  }
  return invalid_type(node, "ParamValue");
}

boost::json::value ParamValue::to_json() const {
  return std::visit(
      [](const auto& held) -> boost::json::value {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::string>) {
          return boost::json::string(held);
        } else if constexpr (std::is_same_v<Held, std::int64_t> || std::is_same_v<Held, bool>) {
          return held;
        } else if constexpr (std::is_same_v<Held, double>) {
          // JSON has no NaN or infinity, though TOML allows both, so floats cannot be passed
          // through as they are.
          return json::finite_or_null(held);
        } else if constexpr (std::is_same_v<Held, Array>) {
          boost::json::array array;
          array.reserve(held.size());
          for (const auto& element : held) array.push_back(element.to_json());
          return array;
        } else {
          // Map is the only alternative left here. The call recurses, since param_table_to_json
          // calls to_json on each entry.
          return param_table_to_json(held);
        }
      },
      value);
}

Decoding<ParamTable> read_param_table(const toml::node& node) {
  // Kinds other than tables and date-times must be turned away here, because deserialize would
  // accept a string or number. For a table it yields a Map on success, so the std::get below
  // cannot throw.
  if (node.is_table()) {
    auto read = ParamValue::deserialize(node);
    if (!read) return std::move(read.error());
    return std::get<ParamTable>(std::move(read->value));
  }
  if (auto stamp = TomlDatetime::of(node)) {
    ParamTable marker;
    marker.emplace(std::string(kDatetimeMarker), ParamValue{stamp->text()});
    return marker;
  }
  return invalid_type(node, "a map");
}

boost::json::value param_table_to_json(const ParamTable& table) {
  boost::json::object object;
  object.reserve(table.size());
  // The table is walked in key order and a JSON object keeps insertion order, so equal tables give
  // the same member order.
  for (const auto& [key, value] : table) object[key] = value.to_json();
  return object;
}

Decoding<TomlValue> TomlValue::deserialize(const toml::node& node) {
  if (const auto* text = node.as_string()) return TomlValue{text->get()};
  if (const auto* number = node.as_integer()) return TomlValue{number->get()};
  if (const auto* number = node.as_floating_point()) return TomlValue{number->get()};
  if (const auto* flag = node.as_boolean()) return TomlValue{flag->get()};
  // Kept as its own kind, where ParamValue::deserialize would build a marker map.
  if (auto stamp = TomlDatetime::of(node)) return TomlValue{*stamp};
  if (const auto* array = node.as_array()) {
    Array elements;
    elements.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      auto element = deserialize((*array)[i]);
      if (!element) return in_field(index_key(i), (*array)[i], std::move(element.error()));
      elements.push_back(std::move(*element));
    }
    return TomlValue{std::move(elements)};
  }
  if (const auto* table = node.as_table()) {
    // The empty test must come first, as begin() of an empty table may not be dereferenced.
    // Looking at the first key is enough to find a marker among bare keys: toml++ keeps keys
    // sorted, and "$" sorts before letters, digits, "-" and "_".
    if (!table->empty() && table->begin()->first.str() == kDatetimeMarker) {
      const auto& marker_value = table->begin()->second;
      auto stamp = datetime_from_marker(marker_value);
      // Once the marker key is seen there is no falling back to a plain table: a value that is not
      // date-time text fails the read, with the marker key in the error's path.
      if (!stamp) return in_field(kDatetimeMarker, marker_value, std::move(stamp.error()));
      return TomlValue{*stamp};
    }
    Table entries;
    for (const auto& [key, value] : *table) {
      auto entry = deserialize(value);
      if (!entry) return in_field(key.str(), value, std::move(entry.error()));
      entries.emplace(std::string(key.str()), std::move(*entry));
    }
    return TomlValue{std::move(entries)};
  }
  return invalid_type(node, "any valid TOML value");
}

boost::json::value TomlValue::to_json() const {
  return std::visit(
      [](const auto& held) -> boost::json::value {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::string>) {
          return boost::json::string(held);
        } else if constexpr (std::is_same_v<Held, std::int64_t> || std::is_same_v<Held, bool>) {
          return held;
        } else if constexpr (std::is_same_v<Held, double>) {
          return json::finite_or_null(held);
        } else if constexpr (std::is_same_v<Held, TomlDatetime>) {
          // Gives the same JSON as the marker map of a ParamValue, so a consumer sees one form for
          // date-times whichever type held them.
          return marker_object(held);
        } else if constexpr (std::is_same_v<Held, Array>) {
          boost::json::array array;
          array.reserve(held.size());
          for (const auto& element : held) array.push_back(element.to_json());
          return array;
        } else {
          boost::json::object object;
          object.reserve(held.size());
          for (const auto& [key, value] : held) object[key] = value.to_json();
          return object;
        }
      },
      value);
}

}  // namespace halvex::graph_documents
