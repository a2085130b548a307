#pragma once

// The spore methods beside the signal methods: the nucleus ones fire a nest signal through the
// signal dispatch ("nucleus.ingest_spore", "nucleus.emit_spore", whose params are built here),
// and "spore.instantiate" is answered without any handler.

#include "base/error_chain.hpp"
#include "handlers/signal/signal_handlers.hpp"

#include <boost/asio/awaitable.hpp>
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

// The three as handlers (null params count as none). The nucleus ones fire their nest signal
// through handle_signal_dispatch and answer what it answers; "nucleus.emit_spore" first refuses
// params without a spore id, before any signal is looked for.
boost::asio::awaitable<base::Result<boost::json::value>> handle_spore_instantiate_method(
    const SignalHandlers& handlers, boost::json::value params);
boost::asio::awaitable<base::Result<boost::json::value>> handle_nucleus_ingest_spore(
    const SignalHandlers& handlers, boost::json::value params);
boost::asio::awaitable<base::Result<boost::json::value>> handle_nucleus_emit_spore(
    const SignalHandlers& handlers, boost::json::value params);

}  // namespace halvex::signal_handlers
