#include "graph/neural_graph/graph.hpp"

#include <array>
#include <initializer_list>
#include <utility>

namespace halvex::neural_graph {

namespace {

constexpr std::array<std::pair<CoordinationMode, std::string_view>, 5> kCoordinationForms{{
    {CoordinationMode::sequential, "sequential"},
    {CoordinationMode::parallel, "parallel"},
    {CoordinationMode::conditional_dag, "conditionaldag"},
    {CoordinationMode::pipeline, "pipeline"},
    {CoordinationMode::continuous, "continuous"},
}};
constexpr std::array<std::pair<GeneticsTier, std::string_view>, 4> kGeneticsForms{{
    {GeneticsTier::none, "none"},
    {GeneticsTier::tag, "tag"},
    {GeneticsTier::mito_beacon, "mito_beacon"},
    {GeneticsTier::nuclear, "nuclear"},
}};
constexpr std::array<std::pair<CompositionModel, std::string_view>, 2> kCompositionForms{{
    {CompositionModel::nucleated, "nucleated"},
    {CompositionModel::vellix, "vellix"},
}};

template <class Enum, std::size_t N>
std::string_view form_of(const std::array<std::pair<Enum, std::string_view>, N>& forms,
                         Enum value) {
  for (const auto& [variant, text] : forms) {
    if (variant == value) return text;
  }
  return {};
}

template <class Enum, std::size_t N>
std::optional<Enum> variant_of(const std::array<std::pair<Enum, std::string_view>, N>& forms,
                               std::string_view text) {
  for (const auto& [variant, form] : forms) {
    if (form == text) return variant;
  }
  return std::nullopt;
}

template <class Enum, std::size_t N>
json::Decoded<std::optional<Enum>> read_unit_variant(
    const std::array<std::pair<Enum, std::string_view>, N>& forms,
    std::initializer_list<std::string_view> names, const boost::json::value& value) {
  const auto named = [&](std::string_view name) -> json::Decoded<std::optional<Enum>> {
    if (auto variant = variant_of(forms, name)) return std::optional<Enum>(*variant);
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

std::string_view text_form(CoordinationMode mode) { return form_of(kCoordinationForms, mode); }
std::string_view text_form(GeneticsTier tier) { return form_of(kGeneticsForms, tier); }
std::string_view text_form(CompositionModel model) { return form_of(kCompositionForms, model); }

std::string_view display_name(CoordinationMode mode) {
  switch (mode) {
    case CoordinationMode::sequential:
      return "Sequential";
    case CoordinationMode::parallel:
      return "Parallel";
    case CoordinationMode::conditional_dag:
      return "ConditionalDag";
    case CoordinationMode::pipeline:
      return "Pipeline";
    case CoordinationMode::continuous:
      return "Continuous";
  }
  return {};
}

std::string_view display_name(GeneticsTier tier) {
  switch (tier) {
    case GeneticsTier::none:
      return "None";
    case GeneticsTier::tag:
      return "Tag";
    case GeneticsTier::mito_beacon:
      return "MitoBeacon";
    case GeneticsTier::nuclear:
      return "Nuclear";
  }
  return {};
}

std::optional<CoordinationMode> coordination_mode_from_text(std::string_view text) {
  return variant_of(kCoordinationForms, text);
}
std::optional<GeneticsTier> genetics_tier_from_text(std::string_view text) {
  return variant_of(kGeneticsForms, text);
}
std::optional<CompositionModel> composition_model_from_text(std::string_view text) {
  return variant_of(kCompositionForms, text);
}

json::Decoded<std::optional<GeneticsTier>> read_optional_genetics_tier(
    const boost::json::value& value) {
  return read_unit_variant(kGeneticsForms, {"none", "tag", "mito_beacon", "nuclear"}, value);
}

json::Decoded<std::optional<CompositionModel>> read_optional_composition_model(
    const boost::json::value& value) {
  return read_unit_variant(kCompositionForms, {"nucleated", "vellix"}, value);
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
