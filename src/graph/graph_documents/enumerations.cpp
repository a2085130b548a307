/*
 * Converts the enumerations to their document words and back, and gives two of them a separate
 * debug spelling. One word table per enumeration serves both directions: text_form indexes it by
 * the value, the *_from_text functions scan it for the text, and words_of exposes it whole. The
 * switches in display_name stand apart from the tables, so a new coordination mode or genetics
 * tier needs an entry in both places. parse_genetics_tier wraps the plain lookup so that a failed
 * match carries the refused text.
 */
#include "graph/graph_documents/enumerations.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <stdexcept>

namespace halvex::graph_documents {

namespace {

// One word per value, indexed by the value's tag; the tables are small, so matching is a plain
// scan with no hashing.
constexpr std::array<std::string_view, 4> kGeneticsTierWords{"none", "tag", "mito_beacon",
                                                             "nuclear"};
// Position is meaning here: each table must list its words in the enumerators' declaration order,
// or values would silently swap words.
constexpr std::array<std::string_view, 2> kCompositionModelWords{"nucleated", "vellix"};
constexpr std::array<std::string_view, 4> kCompositionWords{"tower", "node", "nest", "nucleus"};
constexpr std::array<std::string_view, 5> kGraphCategoryWords{"deployment", "validation", "testing",
                                                              "utility", "lifecycle"};
// The third word has no underscore although its enumerator does, so the text "conditional_dag"
// matches nothing.
constexpr std::array<std::string_view, 5> kCoordinationModeWords{
    "sequential", "parallel", "conditionaldag", "pipeline", "continuous"};
constexpr std::array<std::string_view, 4> kNodeTypeWords{"capability", "condition", "parallel",
                                                         "wait"};

template <class Enum, std::size_t N>
std::string_view word(const std::array<std::string_view, N>& words, Enum value) {
  const auto index = static_cast<std::size_t>(value);
  // A value cast from an integer beyond the enumerators gives an empty view instead of reading
  // past the table.
  return index < N ? words[index] : std::string_view();
}

// Enum appears only in the return type, so callers must name it; N is deduced from the table.
template <class Enum, std::size_t N>
std::optional<Enum> value_of(const std::array<std::string_view, N>& words, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    // The position found becomes the value: "nest" matches at index 2 and yields
    // Composition::nest.
    if (words[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view text_form(GeneticsTier tier) { return word(kGeneticsTierWords, tier); }
std::string_view text_form(CompositionModel model) { return word(kCompositionModelWords, model); }
std::string_view text_form(Composition composition) { return word(kCompositionWords, composition); }
std::string_view text_form(GraphCategory category) { return word(kGraphCategoryWords, category); }
std::string_view text_form(CoordinationMode mode) { return word(kCoordinationModeWords, mode); }
std::string_view text_form(NodeType type) { return word(kNodeTypeWords, type); }

// The returned spans point at tables with static storage, so callers may keep them.
std::span<const std::string_view> words_of(GeneticsTier) { return kGeneticsTierWords; }
std::span<const std::string_view> words_of(CompositionModel) { return kCompositionModelWords; }
std::span<const std::string_view> words_of(Composition) { return kCompositionWords; }
std::span<const std::string_view> words_of(GraphCategory) { return kGraphCategoryWords; }
std::span<const std::string_view> words_of(CoordinationMode) { return kCoordinationModeWords; }
std::span<const std::string_view> words_of(NodeType) { return kNodeTypeWords; }

// With no default label, a compiler can warn when a new enumerator lacks a case.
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

std::string optional_display_name(std::optional<GeneticsTier> tier) {
  // An absent tier gives "None", whereas a present GeneticsTier::none gives "Some(None)", so the
  // two stay distinguishable in messages.
  if (!tier) return "None";
  return fmt::format("Some({})", display_name(*tier));
}

std::optional<GeneticsTier> genetics_tier_from_text(std::string_view text) {
  return value_of<GeneticsTier>(kGeneticsTierWords, text);
}
std::optional<CompositionModel> composition_model_from_text(std::string_view text) {
  return value_of<CompositionModel>(kCompositionModelWords, text);
}
std::optional<Composition> composition_from_text(std::string_view text) {
  return value_of<Composition>(kCompositionWords, text);
}
std::optional<GraphCategory> graph_category_from_text(std::string_view text) {
  return value_of<GraphCategory>(kGraphCategoryWords, text);
}
std::optional<CoordinationMode> coordination_mode_from_text(std::string_view text) {
  return value_of<CoordinationMode>(kCoordinationModeWords, text);
}
std::optional<NodeType> node_type_from_text(std::string_view text) {
  return value_of<NodeType>(kNodeTypeWords, text);
}

std::string ParseGeneticsTierError::message() const {
  // The accepted words are spelled out by hand, so a change to the tier table must be repeated
  // here.
  return fmt::format("unknown genetics_tier: \"{}\" (expected none|tag|mito_beacon|nuclear)",
                     value);
}

base::DebugForm ParseGeneticsTierError::debug_form() const {
  return base::DebugForm::named("ParseGeneticsTierError", {{"value", value}});
}

void throw_exception_from_error(const ParseGeneticsTierError& error,
                                const boost::source_location&) {
  throw std::runtime_error(error.message());
}

boost::system::result<GeneticsTier, ParseGeneticsTierError> parse_genetics_tier(
    std::string_view text) {
  // Matching is exact, so "tag" succeeds while "Tag" becomes an error. The error owns a copy of
  // the text because the view may not outlive the call.
  if (auto tier = genetics_tier_from_text(text)) return *tier;
  return ParseGeneticsTierError{std::string(text)};
}

}  // namespace halvex::graph_documents
