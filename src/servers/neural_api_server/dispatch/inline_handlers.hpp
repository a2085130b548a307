#pragma once

// The routes that do work of their own around, or instead of, a handler operation: answering
// "spore.instantiate" without any handler, building the params of "nucleus.emit_spore" and
// deciding whether "composition.start" goes on to run the graph it names. (The reply objects of
// "capability.prune" and of the composition-pattern reload are the router's.)

#include "base/error_chain.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace halvex::neural_api_server {

// "spore.instantiate": {"reason", "spore_params" (the params, or {} without them), "status":
// "deferred"}. Never fails and has no effect.
boost::json::value handle_spore_instantiate(const std::optional<boost::json::value>& params);

// The params "nucleus.emit_spore" hands to the nest signal: {"family_id", "spore_id"}. Fails
// with "nucleus.emit_spore requires a spore_id parameter" when params hold no non-empty text
// "spore_id".
base::Result<boost::json::value> emit_spore_params(const std::optional<boost::json::value>& params,
                                                   std::string_view family_id);

}  // namespace halvex::neural_api_server
