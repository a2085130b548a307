#pragma once

// The small records a neural graph node carries: what it does, which vantle serves it, its
// limits, the hardware a gate must offer to run it, and the outputs it declares. Each has a JSON
// reader (a null value is an absent record) with the reader's standard error texts.

#include "base/json/decode.hpp"
#include "types/node_output.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace halvex::neural_graph {

// name → value, for environments and capability translations.
using StringMap = std::map<std::string, std::string>;

struct Operation {
  std::string name;
  std::optional<std::string> target;
  boost::json::object params;
  std::optional<StringMap> environment;

  friend bool operator==(const Operation&, const Operation&) = default;
};

struct VantleSelector {
  std::optional<std::string> by_capability;
  std::optional<std::string> by_name;

  friend bool operator==(const VantleSelector&, const VantleSelector&) = default;
};

struct RetryConfig {
  std::uint32_t max_attempts = 0;
  std::uint64_t backoff_ms = 0;

  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};

struct Constraints {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<RetryConfig> retry;

  friend bool operator==(const Constraints&, const Constraints&) = default;
};

struct ComputeRequirements {
  std::uint64_t min_vram_mb = 0;
  std::uint64_t min_ram_gb = 0;
  std::uint64_t min_cpu_cores = 0;
  std::optional<std::string> capability;
  // 0 or below means 1.0 to node execution; 1.0 or more sets no load limit.
  double max_load = 0.0;

  friend bool operator==(const ComputeRequirements&, const ComputeRequirements&) = default;
};

// The same record the rest of the system reads node outputs into.
using NodeOutput = types::NodeOutput;

// JSON readers: an object by member name (unknown members skipped) or an array of the members
// in declared order; null gives no record.
json::Decoded<std::optional<Operation>> read_operation(const boost::json::value& value);
json::Decoded<std::optional<VantleSelector>> read_vantle_selector(const boost::json::value& value);
json::Decoded<std::optional<Constraints>> read_constraints(const boost::json::value& value);
json::Decoded<std::optional<RetryConfig>> read_retry_config(const boost::json::value& value);
json::Decoded<std::optional<ComputeRequirements>> read_compute_requirements(
    const boost::json::value& value);

// The shared value forms of node and graph readers.
json::Decoded<std::optional<std::string>> read_optional_string(const boost::json::value& value);
json::Decoded<std::optional<std::uint64_t>> read_optional_u64(const boost::json::value& value);
// An unsigned count of the platform's size type: the expected word of its errors is "usize".
json::Decoded<std::uint64_t> read_usize(const boost::json::value& value);
json::Decoded<boost::json::object> read_json_map(const boost::json::value& value);
// An object whose every member holds a string. Members are checked in ascending byte order of
// their names, so the first bad one reported does not depend on the order the sender wrote.
json::Decoded<StringMap> read_json_string_map(const boost::json::value& value);
json::Decoded<std::optional<StringMap>> read_optional_string_map(const boost::json::value& value);
json::Decoded<std::optional<std::map<std::string, StringMap>>> read_optional_nested_string_map(
    const boost::json::value& value);

}  // namespace halvex::neural_graph
