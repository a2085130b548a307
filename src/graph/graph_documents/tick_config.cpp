/*
 * Turns a TOML node into the three clock numbers, by position from an array or by key from a
 * table, and returns the first error met, so a caller never gets a half-read config.
 */
#include "graph/graph_documents/tick_config.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>

namespace halvex::graph_documents {

Decoding<TickConfig> TickConfig::deserialize_toml(const toml::node& node) {
  // The short form: [target_hz, max_accumulator_ms, budget_warning_ms], the last two optional and
  // anything after the third ignored.
  if (const auto* array = node.as_array()) {
    // Past this check the first element exists, so the 0.0 placeholder below is overwritten or the
    // read fails: [30] gives {30, 100, 4}.
    if (array->empty()) {
      return error_at(node, "invalid length 0, expected struct TickConfig with 3 elements");
    }
    std::array<double, 3> values{0.0, kDefault.max_accumulator_ms, kDefault.budget_warning_ms};
    for (std::size_t i = 0; i < values.size() && i < array->size(); ++i) {
      auto number = read_number((*array)[i]);
      if (!number) return in_field(std::to_string(i), (*array)[i], std::move(number.error()));
      values[i] = *number;
    }
    return TickConfig{values[0], values[1], values[2]};
  }
  const auto* table = node.as_table();
  if (table == nullptr) return invalid_type(node, "struct TickConfig");

  constexpr std::array<std::string_view, 3> kKeys{"target_hz", "max_accumulator_ms",
                                                  "budget_warning_ms"};
  // Optionals keep a written 0 apart from an absent key, so an explicit 0 is not replaced by the
  // default.
  std::array<std::optional<double>, 3> fields;
  for (const auto& [key, value] : *table) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      // An unknown key matches no entry, so its value is never read and may have any type.
      if (key.str() != kKeys[i]) continue;
      // A TOML table never repeats a key; the check keeps the reader honest for other sources.
      if (fields[i]) {
        return duplicate_field(kKeys[i], value);
      }
      auto number = read_number(value);
      if (!number) return in_field(key.str(), value, std::move(number.error()));
      fields[i] = *number;
    }
  }
  // Checked after the loop, so a malformed number under another known key is reported before a
  // missing target_hz.
  if (!fields[0]) return missing_field(node, kKeys[0]);
  return TickConfig{*fields[0], fields[1].value_or(kDefault.max_accumulator_ms),
                    fields[2].value_or(kDefault.budget_warning_ms)};
}

}  // namespace halvex::graph_documents
