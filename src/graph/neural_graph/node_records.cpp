/*
 * Reads the smaller records a graph node is built from, such as its operation, vantle selector and
 * constraints, along with the optional values and string maps they share. The readers that return
 * an optional take null as none, while a present but empty object is passed on as a value or
 * checked for its required members. The plain readers come first and the record readers build on
 * them; constraints in turn hold a retry record. Records are matched against a shape by
 * json::record_fields, and the first member that does not read ends the whole read with its error.
 */
#include "graph/neural_graph/node_records.hpp"

#include "graph/neural_graph/internal/member_order.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace halvex::neural_graph {

namespace {

using internal::members_by_name;
using internal::read_members;
using internal::store;
using json::Decoded;

// The 0 leaves two checks to read_operation itself: that an array has all four positions, and that
// an object has a name.
const json::RecordShape kOperationShape{
    "struct Operation", {"name", "target", "params", "environment"}, 0};
const json::RecordShape kVantleSelectorShape{
    "struct VantleSelector", {"by_capability", "by_name"}, 0};
const json::RecordShape kConstraintsShape{"struct Constraints", {"timeout_ms", "retry"}, 0};
const json::RecordShape kRetryConfigShape{"struct RetryConfig", {"max_attempts", "backoff_ms"}, 2};
const json::RecordShape kComputeRequirementsShape{
    "struct ComputeRequirements",
    {"min_vram_mb", "min_ram_gb", "min_cpu_cores", "capability", "max_load"},
    0};

}  // namespace

// A member left out never gets here and leaves its field untouched, so for a field that starts as
// none, null and absence give the same result.
Decoded<std::optional<std::string>> read_optional_string(const boost::json::value& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = json::get_string(value);
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

Decoded<std::optional<std::uint64_t>> read_optional_u64(const boost::json::value& value) {
  if (value.is_null()) return std::optional<std::uint64_t>();
  auto number = json::get_int<std::uint64_t>(value);
  if (!number) return number.error();
  return std::optional<std::uint64_t>(*number);
}

// The object is copied, since the value is const, and its members are not looked at. Null is
// refused like any other value that is not an object, so callers that allow null test for it
// first.
Decoded<boost::json::object> read_json_map(const boost::json::value& value) {
  if (!value.is_object()) return json::invalid_type(value, "a map");
  return value.get_object();
}

// Boost.JSON's parser stores a whole number as int64 when it fits and as uint64 only above that
// range, so both kinds must be taken: 3 passes the second test, 9223372036854775808 the first. A
// negative number has a fitting type but no valid value, hence its separate error; 3.0 is a double
// and fails on type.
Decoded<std::uint64_t> read_usize(const boost::json::value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64()) {
    if (value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
    return json::invalid_value(value, "usize");
  }
  return json::invalid_type(value, "usize");
}

Decoded<StringMap> read_json_string_map(const boost::json::value& value) {
  if (!value.is_object()) return json::invalid_type(value, "a map");
  StringMap map;
  // Going by name makes the error independent of the sender's order: {"b": 1, "a": 2} fails on
  // "a".
  for (const auto* member : members_by_name(value.get_object())) {
    auto text = json::get_string(member->value());
    if (!text) return text.error();
    map.emplace_hint(map.end(), std::string(member->key()), std::move(*text));
  }
  return map;
}

// An empty object gives a map that is present and empty, which stays distinct from the none that
// null gives.
Decoded<std::optional<StringMap>> read_optional_string_map(const boost::json::value& value) {
  if (value.is_null()) return std::optional<StringMap>();
  auto map = read_json_string_map(value);
  if (!map) return map.error();
  return std::optional<StringMap>(std::move(*map));
}

Decoded<std::optional<std::map<std::string, StringMap>>> read_optional_nested_string_map(
    const boost::json::value& value) {
  using Nested = std::map<std::string, StringMap>;
  if (value.is_null()) return std::optional<Nested>();
  if (!value.is_object()) return json::invalid_type(value, "a map");
  Nested nested;
  for (const auto* member : members_by_name(value.get_object())) {
    auto inner = read_json_string_map(member->value());
    if (!inner) return inner.error();
    // Names arrive in ascending order, so each entry belongs at the end of the map and the hint
    // saves the search for its place.
    nested.emplace_hint(nested.end(), std::string(member->key()), std::move(*inner));
  }
  return std::optional<Nested>(std::move(nested));
}

Decoded<std::optional<Operation>> read_operation(const boost::json::value& value) {
  if (value.is_null()) return std::optional<Operation>();
  // The array form must reach the environment position; shorter arrays report the length of
  // the positions before it, or 0 when nothing is given at all.
  if (value.is_array() && value.get_array().size() < kOperationShape.members.size()) {
    // Arrays of one, two or three elements all report 3, so ["run"] gives 3 and not its real
    // length of 1.
    const std::size_t reported = value.get_array().empty() ? 0 : 3;
    return json::invalid_length(reported, "struct Operation with 4 elements");
  }
  auto fields = json::record_fields(value, kOperationShape);
  if (!fields) return fields.error();
  Operation operation;
  // Held as an optional until the end, because the plain text in Operation could not show that the
  // member was missing.
  std::optional<std::string> name;
  auto read =
      read_members(value, *fields, kOperationShape,
                   [&](std::size_t index, const boost::json::value& member) -> Decoded<void> {
                     switch (index) {
                       case 0:
                         return store(json::get_string(member), name);
                       case 1:
                         return store(read_optional_string(member), operation.target);
                       case 2:
                         return store(read_json_map(member), operation.params);
                       default:
                         return store(read_optional_string_map(member), operation.environment);
                     }
                   });
  if (!read) return read.error();
  if (!name) return json::missing_field("name");
  operation.name = std::move(*name);
  return std::optional<Operation>(std::move(operation));
}

Decoded<std::optional<VantleSelector>> read_vantle_selector(const boost::json::value& value) {
  if (value.is_null()) return std::optional<VantleSelector>();
  auto fields = json::record_fields(value, kVantleSelectorShape);
  if (!fields) return fields.error();
  VantleSelector selector;
  // The two positions are walked without read_members: "by_capability" sorts before "by_name", so
  // the object and the array form have the same order anyway. Neither member is required, and {}
  // gives a selector with nothing stored in it.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto* member = fields->get(i);
    if (member == nullptr) continue;
    auto text = read_optional_string(*member);
    if (!text) return text.error();
    (i == 0 ? selector.by_capability : selector.by_name) = std::move(*text);
  }
  return std::optional<VantleSelector>(std::move(selector));
}

Decoded<std::optional<RetryConfig>> read_retry_config(const boost::json::value& value) {
  if (value.is_null()) return std::optional<RetryConfig>();
  auto fields = json::record_fields(value, kRetryConfigShape);
  if (!fields) return fields.error();
  std::optional<std::uint32_t> max_attempts;
  std::optional<std::uint64_t> backoff_ms;
  auto read =
      read_members(value, *fields, kRetryConfigShape,
                   [&](std::size_t index, const boost::json::value& member) -> Decoded<void> {
                     if (index == 0)
                       return store(json::get_int<std::uint32_t>(member), max_attempts);
                     return store(json::get_int<std::uint64_t>(member), backoff_ms);
                   });
  if (!read) return read.error();
  // These checks follow shape order and run after the reads: {} reports "max_attempts" as missing,
  // while {"backoff_ms": "x"} reports the bad "backoff_ms" instead.
  if (!max_attempts) return json::missing_field("max_attempts");
  if (!backoff_ms) return json::missing_field("backoff_ms");
  return std::optional<RetryConfig>(RetryConfig{*max_attempts, *backoff_ms});
}

Decoded<std::optional<Constraints>> read_constraints(const boost::json::value& value) {
  if (value.is_null()) return std::optional<Constraints>();
  auto fields = json::record_fields(value, kConstraintsShape);
  if (!fields) return fields.error();
  Constraints constraints;
  // In an object "retry" is read before "timeout_ms", so of two bad members the retry error is
  // returned; an array has them the other way round. Either may be null or left out.
  auto read =
      read_members(value, *fields, kConstraintsShape,
                   [&](std::size_t index, const boost::json::value& member) -> Decoded<void> {
                     if (index == 0)
                       return store(read_optional_u64(member), constraints.timeout_ms);
                     return store(read_retry_config(member), constraints.retry);
                   });
  if (!read) return read.error();
  return std::optional<Constraints>(std::move(constraints));
}

Decoded<std::optional<ComputeRequirements>> read_compute_requirements(
    const boost::json::value& value) {
  if (value.is_null()) return std::optional<ComputeRequirements>();
  auto fields = json::record_fields(value, kComputeRequirementsShape);
  if (!fields) return fields.error();
  // Members left out keep what a new ComputeRequirements holds, and no check for missing ones
  // follows the read.
  ComputeRequirements requirements;
  auto read = read_members(
      value, *fields, kComputeRequirementsShape,
      [&](std::size_t index, const boost::json::value& member) -> Decoded<void> {
        switch (index) {
          case 0:
            return store(json::get_int<std::uint64_t>(member), requirements.min_vram_mb);
          case 1:
            return store(json::get_int<std::uint64_t>(member), requirements.min_ram_gb);
          case 2:
            return store(read_usize(member), requirements.min_cpu_cores);
          case 3:
            return store(read_optional_string(member), requirements.capability);
          default:
            return store(json::get_f64(member), requirements.max_load);
        }
      });
  if (!read) return read.error();
  return std::optional<ComputeRequirements>(std::move(requirements));
}

}  // namespace halvex::neural_graph
