#pragma once

// The closed sets of words that graph documents and graph records use: genetics tier,
// composition model, composition, graph category, coordination mode and node type. Both graph
// readers (the deployment graph and the neural graph) match them through these helpers, so a
// word means the same in either document.
//
// Words are matched byte for byte: no trimming, no case folding, no aliases. The declaration
// order of each enumeration is also the order in which errors list the accepted words.

#include "base/debug_form.hpp"

#include <boost/system/result.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvex::graph_documents {

// The trust tier a graph claims. mito_beacon and nuclear make the graph loader demand a matching
// content hash and a valid signature. No default: an absent tier is not the tier none.
enum class GeneticsTier { none, tag, mito_beacon, nuclear };

// Descriptive: the graph model does not act on these two.
enum class CompositionModel { nucleated, vellix };
enum class Composition { tower, node, nest, nucleus };

// The kind of graph, descriptive only.
enum class GraphCategory { deployment, validation, testing, utility, lifecycle };

// How a deployment graph is run; sequential when a document names none. The word of
// conditional_dag is the single word "conditionaldag".
enum class CoordinationMode { sequential, parallel, conditional_dag, pipeline, continuous };
inline constexpr CoordinationMode kDefaultCoordinationMode = CoordinationMode::sequential;

// The type of a deployment graph node; capability when a node names none.
enum class NodeType { capability, condition, parallel, wait };
inline constexpr NodeType kDefaultNodeType = NodeType::capability;

// The word documents and JSON write for a value ("conditionaldag", "mito_beacon", ...).
std::string_view text_form(GeneticsTier tier);
std::string_view text_form(CompositionModel model);
std::string_view text_form(Composition composition);
std::string_view text_form(GraphCategory category);
std::string_view text_form(CoordinationMode mode);
std::string_view text_form(NodeType type);

// Every word of an enumeration, in declaration order. The argument only selects the enumeration.
std::span<const std::string_view> words_of(GeneticsTier);
std::span<const std::string_view> words_of(CompositionModel);
std::span<const std::string_view> words_of(Composition);
std::span<const std::string_view> words_of(GraphCategory);
std::span<const std::string_view> words_of(CoordinationMode);
std::span<const std::string_view> words_of(NodeType);

// The debug forms that messages print ("ConditionalDag", "MitoBeacon", ...). An optional tier
// prints as None when absent and as Some(<debug form>) otherwise.
std::string_view display_name(CoordinationMode mode);
std::string_view display_name(GeneticsTier tier);
std::string optional_display_name(std::optional<GeneticsTier> tier);

// The value of an exact word; none for any other text.
std::optional<GeneticsTier> genetics_tier_from_text(std::string_view text);
std::optional<CompositionModel> composition_model_from_text(std::string_view text);
std::optional<Composition> composition_from_text(std::string_view text);
std::optional<GraphCategory> graph_category_from_text(std::string_view text);
std::optional<CoordinationMode> coordination_mode_from_text(std::string_view text);
std::optional<NodeType> node_type_from_text(std::string_view text);

// Why a plain text is no genetics tier. `value` is the offending text, unchanged.
struct ParseGeneticsTierError {
  std::string value;

  // unknown genetics_tier: "<value>" (expected none|tag|mito_beacon|nuclear)
  std::string message() const;
  base::DebugForm debug_form() const;

  friend bool operator==(const ParseGeneticsTierError&, const ParseGeneticsTierError&) = default;
};

// Lets result<T, ParseGeneticsTierError>::value() report the message when a caller insists on a
// value that is not there.
[[noreturn]] void throw_exception_from_error(const ParseGeneticsTierError& error,
                                             const boost::source_location& location);

// A genetics tier from plain text, as the neural graph builder reads its metadata.
boost::system::result<GeneticsTier, ParseGeneticsTierError> parse_genetics_tier(
    std::string_view text);

}  // namespace halvex::graph_documents
