#pragma once

// Composition patterns: named recipes for compositions of vantles (the vantles taking part, the
// capability methods used, the tier, the graph that deploys it), and the tier plans built from
// them. The router starts with the built-in patterns; a reload restores them.

#include "base/shared_text.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvex::neural_router {

class NeuralRouter;

enum class CompositionTier : std::uint8_t {
  Tower = 0,
  Node = 1,
  Nest = 2,
  Nucleus = 3,
  Meta = 4,
  Orchestration = 5,
  Standalone = 6,
};

// "tower", "node", "nest", "nucleus", "meta", "orchestration", "standalone".
std::string_view to_string(CompositionTier tier);
// The tier whose text form equals `text` byte for byte; Standalone for any other text.
CompositionTier composition_tier_from_text(std::string_view text);

struct CompositionPattern {
  base::SharedText name;
  std::vector<base::SharedText> methods;  // "domain.operation"
  std::vector<base::SharedText> vantles;
  CompositionTier tier = CompositionTier::Standalone;
  std::optional<std::string> graph_file;  // relative, as given; never opened here
};

// Pattern name -> pattern; each key equals its pattern's name. Iteration order is unspecified.
using CompositionPatternMap = std::unordered_map<std::string, CompositionPattern>;

// What a tier needs and offers.
struct TierPlan {
  CompositionTier tier = CompositionTier::Standalone;
  std::vector<base::SharedText> required_vantles;    // sorted ascending, each once
  std::vector<base::SharedText> domains;             // the tier's capability domains
  std::vector<base::SharedText> available_patterns;  // in map iteration order
};

// A new map holding the twelve built-in patterns.
CompositionPatternMap default_composition_patterns();
// The router's constructor spells it this way; same map as default_composition_patterns().
CompositionPatternMap builtin_composition_patterns();

// Restores every built-in pattern to its built-in form and keeps patterns of other names
// unchanged; the number of patterns afterwards.
std::size_t reload_pattern_map(CompositionPatternMap& map);

// {"name", "methods", "vantles", "tier", "graph_file" (null when absent)}.
boost::json::value composition_pattern_to_json(const CompositionPattern& pattern);
// {"patterns": [...], "count": n}, in map iteration order.
boost::json::value composition_patterns_to_json(const CompositionPatternMap& map);

TierPlan plan_tier_collect(CompositionTier tier, const CompositionPatternMap& map);
// {"tier", "required_vantles", "domains", "available_patterns"}.
boost::json::value tier_plan_to_json(const TierPlan& plan);

// The listing of the router's patterns ("neural_api.composition_patterns").
boost::asio::awaitable<boost::json::value> composition_patterns(const NeuralRouter& router);
// Reloads the router's patterns; their number afterwards.
boost::asio::awaitable<std::size_t> reload_composition_patterns(NeuralRouter& router);

// The result of "neural_api.composition_patterns_reload" and its alias
// "composition.patterns.reload": {"reloaded": true, "pattern_count": n}.
boost::asio::awaitable<boost::json::value> composition_patterns_reload_result(NeuralRouter& router);
// The result of "neural_api.plan_tier": the plan of the tier named by the string parameter
// "tier" (any text naming no tier plans standalone; no string "tier" plans tower). `params` may
// be null (no parameters).
boost::asio::awaitable<boost::json::value> plan_tier_result(const NeuralRouter& router,
                                                            const boost::json::value* params);

}  // namespace halvex::neural_router
