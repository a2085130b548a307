#include "graph/neural_graph/node_records.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace halvex::neural_graph {

namespace {

using json::Decoded;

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

Decoded<std::uint64_t> read_usize(const boost::json::value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64()) {
    if (value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
    return json::invalid_value(value, "usize");
  }
  return json::invalid_type(value, "usize");
}

Decoded<double> read_f64(const boost::json::value& value) {
  if (value.is_double()) return value.get_double();
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  return json::invalid_type(value, "f64");
}

}  // namespace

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

Decoded<boost::json::object> read_json_map(const boost::json::value& value) {
  if (!value.is_object()) return json::invalid_type(value, "a map");
  return value.get_object();
}

Decoded<std::optional<StringMap>> read_optional_string_map(const boost::json::value& value) {
  if (value.is_null()) return std::optional<StringMap>();
  if (!value.is_object()) return json::invalid_type(value, "a map");
  StringMap map;
  for (const auto& member : value.get_object()) {
    auto text = json::get_string(member.value());
    if (!text) return text.error();
    map.insert_or_assign(std::string(member.key()), std::move(*text));
  }
  return std::optional<StringMap>(std::move(map));
}

Decoded<std::optional<std::map<std::string, StringMap>>> read_optional_nested_string_map(
    const boost::json::value& value) {
  using Nested = std::map<std::string, StringMap>;
  if (value.is_null()) return std::optional<Nested>();
  if (!value.is_object()) return json::invalid_type(value, "a map");
  Nested nested;
  for (const auto& member : value.get_object()) {
    if (!member.value().is_object()) return json::invalid_type(member.value(), "a map");
    auto inner = read_optional_string_map(member.value());
    if (!inner) return inner.error();
    nested.insert_or_assign(std::string(member.key()), std::move(**inner));
  }
  return std::optional<Nested>(std::move(nested));
}

Decoded<std::optional<Operation>> read_operation(const boost::json::value& value) {
  if (value.is_null()) return std::optional<Operation>();
  // The array form must reach the environment position; shorter arrays report the length of
  // the positions before it, or 0 when nothing is given at all.
  if (value.is_array() && value.get_array().size() < kOperationShape.members.size()) {
    const std::size_t reported = value.get_array().empty() ? 0 : 3;
    return json::invalid_length(reported, "struct Operation with 4 elements");
  }
  auto fields = json::record_fields(value, kOperationShape);
  if (!fields) return fields.error();
  Operation operation;
  std::optional<std::string> name;
  if (const auto* member = fields->get(0)) {
    auto text = json::get_string(*member);
    if (!text) return text.error();
    name = std::move(*text);
  }
  if (const auto* member = fields->get(1)) {
    auto target = read_optional_string(*member);
    if (!target) return target.error();
    operation.target = std::move(*target);
  }
  if (const auto* member = fields->get(2)) {
    auto params = read_json_map(*member);
    if (!params) return params.error();
    operation.params = std::move(*params);
  }
  if (const auto* member = fields->get(3)) {
    auto environment = read_optional_string_map(*member);
    if (!environment) return environment.error();
    operation.environment = std::move(*environment);
  }
  if (!name) return json::missing_field("name");
  operation.name = std::move(*name);
  return std::optional<Operation>(std::move(operation));
}

Decoded<std::optional<VantleSelector>> read_vantle_selector(const boost::json::value& value) {
  if (value.is_null()) return std::optional<VantleSelector>();
  auto fields = json::record_fields(value, kVantleSelectorShape);
  if (!fields) return fields.error();
  VantleSelector selector;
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
  if (const auto* member = fields->get(0)) {
    auto number = json::get_int<std::uint32_t>(*member);
    if (!number) return number.error();
    max_attempts = *number;
  }
  if (const auto* member = fields->get(1)) {
    auto number = json::get_int<std::uint64_t>(*member);
    if (!number) return number.error();
    backoff_ms = *number;
  }
  if (!max_attempts) return json::missing_field("max_attempts");
  if (!backoff_ms) return json::missing_field("backoff_ms");
  return std::optional<RetryConfig>(RetryConfig{*max_attempts, *backoff_ms});
}

Decoded<std::optional<Constraints>> read_constraints(const boost::json::value& value) {
  if (value.is_null()) return std::optional<Constraints>();
  auto fields = json::record_fields(value, kConstraintsShape);
  if (!fields) return fields.error();
  Constraints constraints;
  if (const auto* member = fields->get(0)) {
    auto timeout = read_optional_u64(*member);
    if (!timeout) return timeout.error();
    constraints.timeout_ms = *timeout;
  }
  if (const auto* member = fields->get(1)) {
    auto retry = read_retry_config(*member);
    if (!retry) return retry.error();
    constraints.retry = *retry;
  }
  return std::optional<Constraints>(std::move(constraints));
}

Decoded<std::optional<ComputeRequirements>> read_compute_requirements(
    const boost::json::value& value) {
  if (value.is_null()) return std::optional<ComputeRequirements>();
  auto fields = json::record_fields(value, kComputeRequirementsShape);
  if (!fields) return fields.error();
  ComputeRequirements requirements;
  if (const auto* member = fields->get(0)) {
    auto number = json::get_int<std::uint64_t>(*member);
    if (!number) return number.error();
    requirements.min_vram_mb = *number;
  }
  if (const auto* member = fields->get(1)) {
    auto number = json::get_int<std::uint64_t>(*member);
    if (!number) return number.error();
    requirements.min_ram_gb = *number;
  }
  if (const auto* member = fields->get(2)) {
    auto number = read_usize(*member);
    if (!number) return number.error();
    requirements.min_cpu_cores = *number;
  }
  if (const auto* member = fields->get(3)) {
    auto capability = read_optional_string(*member);
    if (!capability) return capability.error();
    requirements.capability = std::move(*capability);
  }
  if (const auto* member = fields->get(4)) {
    auto load = read_f64(*member);
    if (!load) return load.error();
    requirements.max_load = *load;
  }
  return std::optional<ComputeRequirements>(std::move(requirements));
}

}  // namespace halvex::neural_graph
