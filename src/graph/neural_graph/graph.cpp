#include "graph/neural_graph/graph.hpp"

#include <initializer_list>

namespace halvex::neural_graph {

namespace {

template <class Enum>
json::Decoded<std::optional<Enum>> read_unit_variant(
    std::optional<Enum> (*from_text)(std::string_view),
    std::initializer_list<std::string_view> names, const boost::json::value& value) {
  const auto named = [&](std::string_view name) -> json::Decoded<std::optional<Enum>> {
    if (auto variant = from_text(name)) return std::optional<Enum>(*variant);
    return json::unknown_variant(name, names);
  };
  if (value.is_null()) return std::optional<Enum>();
  if (value.is_string()) return named(value.get_string());
  if (value.is_object()) {
    const auto& object = value.get_object();
    if (object.size() != 1) return json::invalid_value(value, "map with a single key");
    const auto& entry = *object.begin();
    auto variant = named(entry.key());
    if (!variant) return variant.error();
    if (!entry.value().is_null()) return json::invalid_type(entry.value(), "unit");
    return variant;
  }
  return json::invalid_type(value, "string or map");
}

const boost::json::value* find_in(const boost::json::object& map, std::string_view key) {
  return map.if_contains(key);
}

}  // namespace

json::Decoded<std::optional<GeneticsTier>> read_optional_genetics_tier(
    const boost::json::value& value) {
  return read_unit_variant(&genetics_tier_from_text, {"none", "tag", "mito_beacon", "nuclear"},
                           value);
}

json::Decoded<std::optional<CompositionModel>> read_optional_composition_model(
    const boost::json::value& value) {
  return read_unit_variant(&composition_model_from_text, {"nucleated", "vellix"}, value);
}

bool Graph::is_continuous() const {
  constexpr std::string_view kContinuous = "continuous";
  if (!coordination || coordination->size() != kContinuous.size()) return false;
  for (std::size_t i = 0; i < kContinuous.size(); ++i) {
    char c = (*coordination)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kContinuous[i]) return false;
  }
  return true;
}

const boost::json::value* GraphNode::lookup_param(std::string_view key) const {
  const auto search = [this](std::string_view name) -> const boost::json::value* {
    if (operation) {
      if (const auto* found = find_in(operation->params, name)) return found;
    }
    if (const auto* found = find_in(params, name)) return found;
    return find_in(config, name);
  };
  if (const auto* found = search(key)) return found;
  // Older documents name the vantle of a node "vantle" where handlers ask for "vantle_name".
  if (key == "vantle_name") return search("vantle");
  return nullptr;
}

}  // namespace halvex::neural_graph
