#pragma once

// The spore methods beside the signal methods: the nucleus ones fire a nest signal through the
// signal dispatch ("nucleus.ingest_spore", "nucleus.emit_spore", whose params are built here),
// and "spore.instantiate" is answered without any handler.

#include "base/error_chain.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace halvex::signal_handlers {

// "spore.instantiate": {"reason", "spore_params" (the params, or {} without them), "status":
// "deferred"}. Never fails and has no effect.
boost::json::value handle_spore_instantiate(const std::optional<boost::json::value>& params);

// The params "nucleus.emit_spore" hands to the nest signal: {"family_id", "spore_id"}. Fails
// with "nucleus.emit_spore requires a spore_id parameter" when params hold no non-empty text
// "spore_id".
base::Result<boost::json::value> emit_spore_params(const std::optional<boost::json::value>& params,
                                                   std::string_view family_id);

// What the signal dispatch receives for the nest signal `operation`: {"params": the params
// copied ({} without them), "signal": "nest." followed by the operation}.
boost::json::value nest_signal_request(std::string_view operation,
                                       const std::optional<boost::json::value>& params);

}  // namespace halvex::signal_handlers
