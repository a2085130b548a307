/*
 * Turns one node table of a graph document into a DeploymentGraphNode, and its `config` table into
 * a NodeConfig. Both readers walk the table's entries, map each key to an index, note that index
 * in a `seen` array and hand the value to a switch that stores it in the matching field. An error
 * comes back from the switch without the field's own key, which the walking loop adds. The two
 * differ on other keys: a node skips them, a config converts and keeps them. Required keys can
 * only be checked once the walk has ended.
 */
#include "graph/graph_documents/deployment_node.hpp"

#include "graph/graph_documents/ids.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

namespace halvex::graph_documents {

namespace {

// The keys of a node, in the order of the record's fields.
enum NodeKey : std::size_t {
  // The enumerators serve as positions in `kNodeKeys`, as slots of the `seen` array and as cases
  // of `read_node_field`.
  kId,
  kName,
  kType,
  kCapability,
  kRequired,
  kOrder,
  kDependsOn,
  kCondition,
  kConfig,
  kParams,
  kFeedbackTo,
  kBudgetMs,
  kFallback,
  kCostEstimateMs,
  kOperationDependencies,
  kGate,
  // Has to stay last, since its value is the number of keys and sizes both arrays.
  kNodeKeyCount,
};

// Each word must stand at the position of its enumerator, or a value would be read into another
// field. A new key needs an enumerator, a word here and a case in `read_node_field`; without the
// case its value would be ignored silently.
constexpr std::array<std::string_view, kNodeKeyCount> kNodeKeys{
    "id",          "name",       "type",      "capability",       "required",
    "order",       "depends_on", "condition", "config",           "params",
    "feedback_to", "budget_ms",  "fallback",  "cost_estimate_ms", "operation_dependencies",
    "gate"};

// The positions are the case numbers in `read_config_field`, so reordering the words means
// renumbering the cases.
constexpr std::array<std::string_view, 4> kConfigKeys{"vantle", "skip_if", "retry_count",
                                                      "timeout_secs"};

// TOML integers are signed 64-bit, so this is the highest value a "u64" field can receive from a
// document.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Reads an optional unsigned field. The lower bound of 0 refuses negative numbers before the cast
// could wrap them: -1 for `retry_count` gives "invalid value: integer `-1`, expected u32". `max`
// must fit in T, as the cast itself checks nothing.
template <class T>
std::optional<DecodeError> store_integer(std::optional<T>& target, const toml::node& value,
                                         std::int64_t max, std::string_view expected) {
  auto read = read_integer(value, 0, max, expected);
  if (!read) return std::move(read.error());
  target = static_cast<T>(*read);
  return std::nullopt;
}

// Returns none on success. A failed read leaves its field unchanged, and the error lacks the
// field's key, which the caller puts in front.
std::optional<DecodeError> read_node_field(DeploymentGraphNode& node, std::size_t key,
                                           const toml::node& value) {
  switch (key) {
    case kId: {
      auto id = read_text(value);
      if (!id) return std::move(id.error());
      // Checked as soon as it is read, so no path that reads nodes can skip the rule.
      if (auto refused = node_id_format_error(*id)) return std::move(*refused);
      // Reached only by an id that passed the format check. A refused one carries no position, so
      // `in_field` in the caller gives it that of the value.
      node.id = std::move(*id);
      return std::nullopt;
    }
    case kName:
      return store(node.name, read_text(value));
    case kType:
      return store(node.type, read_word<NodeType>(value, "NodeType", node_type_from_text));
    case kCapability:
      return store(node.capability, read_text(value));
    case kRequired:
      return store(node.required, read_bool(value));
    case kOrder: {
      auto order = read_integer(value, std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max(), "i32");
      if (!order) return std::move(order.error());
      // The range was checked above, so the narrowing loses nothing; negative orders are accepted.
      node.order = static_cast<std::int32_t>(*order);
      return std::nullopt;
    }
    case kDependsOn:
      return store(node.depends_on, read_string_list(value));
    case kCondition:
      return store(node.condition, read_text(value));
    case kConfig:
      return store(node.config, NodeConfig::deserialize_toml(value));
    case kParams:
      return store(node.params, read_param_table(value));
    case kFeedbackTo:
      return store(node.feedback_to, read_text(value));
    case kBudgetMs:
      // An integer is accepted too, so 5 is stored as 5.0.
      return store(node.budget_ms, read_number(value));
    case kFallback:
      return store(node.fallback, read_text(value));
    case kCostEstimateMs:
      return store_integer(node.cost_estimate_ms, value, kI64Max, "u64");
    case kOperationDependencies:
      return store(node.operation_dependencies, read_string_list(value));
    case kGate:
      return store(node.gate, read_text(value));
    default:
      return std::nullopt;
  }
}

std::optional<DecodeError> read_config_field(NodeConfig& config, std::size_t key,
                                             const toml::node& value) {
  switch (key) {
    case 0:
      return store(config.vantle, read_text(value));
    case 1:
      return store(config.skip_if, read_text(value));
    case 2:
      return store_integer(config.retry_count, value, std::numeric_limits<std::uint32_t>::max(),
                           "u32");
    case 3:
      return store_integer(config.timeout_secs, value, kI64Max, "u64");
    default:
      return std::nullopt;
  }
}

// Finds a key by exact, case-sensitive comparison, so "ID" is not "id". The lists are short enough
// for a linear search.
template <std::size_t N>
std::optional<std::size_t> key_index(const std::array<std::string_view, N>& keys,
                                     std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return i;
  }
  return std::nullopt;
}

}  // namespace

// The parsed NodeId is used only for the verdict and then dropped; the node keeps its id as a
// plain string.
std::optional<DecodeError> node_id_format_error(std::string_view id) {
  auto checked = NodeId::parse(id);
  if (checked) return std::nullopt;
  return DecodeError{checked.error().message(), {}, std::nullopt};
}

Decoding<NodeConfig> NodeConfig::deserialize_toml(const toml::node& node) {
  NodeConfig config;
  const auto* table = node.as_table();
  if (table == nullptr) {
    // A date-time reaches a reader of plain kinds as a one-key marker table, and that key is
    // none of the four, so it lands in `extra` as the date-time's text.
    auto stamp = TomlValue::deserialize(node);
    // A failed conversion, or a value that is no date-time, falls through to the type error below,
    // so a plain string or number as `config` is refused.
    if (stamp) {
      if (const auto* datetime = std::get_if<TomlDatetime>(&stamp->value)) {
        config.extra.emplace(std::string(kDatetimeMarker), TomlValue{datetime->text()});
        return config;
      }
    }
    return invalid_type(node, "struct NodeConfig");
  }

  // One slot for each named key; further keys are not tracked here.
  std::array<bool, kConfigKeys.size()> seen{};
  // Further keys are converted once the named ones have been read, as the table's own keys
  // decide the failure reported first.
  std::vector<std::pair<std::string_view, const toml::node*>> further;
  for (const auto& [key, value] : *table) {
    const auto index = key_index(kConfigKeys, key.str());
    if (!index) {
      // Only views and pointers into the table are kept, which is enough because the table
      // outlives this call and is not changed.
      further.emplace_back(key.str(), &value);
      continue;
    }
    // A TOML table never repeats a key; the check keeps the reader honest for other sources.
    if (seen[*index]) return duplicate_field(key.str(), value);
    seen[*index] = true;
    // With a bad `retry_count` and an unconvertible further key in one table, this return reports
    // `retry_count`, whichever comes first.
    if (auto error = read_config_field(config, *index, value)) {
      return in_field(key.str(), value, std::move(*error));
    }
  }
  for (const auto& [key, value] : further) {
    auto read = TomlValue::deserialize(*value);
    if (!read) return in_field(key, *value, std::move(read.error()));
    // The key is copied, since the config may outlive the parsed document.
    config.extra.emplace(std::string(key), std::move(*read));
  }
  return config;
}

Decoding<DeploymentGraphNode> DeploymentGraphNode::deserialize_toml(const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) {
    // A bare date-time stands for its marker table, which holds no node key.
    if (node.is_date() || node.is_time() || node.is_date_time()) {
      return missing_field(node, kNodeKeys[kId]);
    }
    // A positional array is no form of the document; it is refused with the other kinds.
    return invalid_type(node, "struct DeploymentGraphNode");
  }

  DeploymentGraphNode result;
  std::array<bool, kNodeKeyCount> seen{};
  for (const auto& [key, value] : *table) {
    const auto index = key_index(kNodeKeys, key.str());
    // Skipped before its value is looked at, so an unknown key may hold any kind of value.
    if (!index) continue;
    if (seen[*index]) return duplicate_field(key.str(), value);
    seen[*index] = true;
    if (auto error = read_node_field(result, *index, value)) {
      // Adds this level's key: a number as second entry of `depends_on` arrives with the path "1"
      // and leaves as "depends_on.1".
      return in_field(key.str(), value, std::move(*error));
    }
  }
  // `seen` tells an absent key from an empty value: `name = ""` passes, a node without `name` does
  // not. As this runs after the loop, a bad value in another field is reported before a missing
  // `id`.
  if (!seen[kId]) return missing_field(node, kNodeKeys[kId]);
  if (!seen[kName]) return missing_field(node, kNodeKeys[kName]);
  return result;
}

}  // namespace halvex::graph_documents
