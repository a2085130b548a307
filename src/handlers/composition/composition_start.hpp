#pragma once

// "composition.start" and "composition.boot_order": whether a composition may be started now,
// which graph starts it and in which order its vantles come up. Starting judges only; the graph
// runs when the caller asks for it with "execute".

#include "base/error_chain.hpp"
#include "handlers/composition/composition_handlers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace halvex::composition_handlers {

// The vantles of "tower", "node", "nest" or "nucleus" in the order they come up; every list
// begins with the tower's three. Empty for any other name (matched exactly, lower case).
std::vector<std::string> composition_boot_order(std::string_view composition);

// Params {"composition"} (or "name" when "composition" is no string). Answers {"boot_order",
// "composition", "graph", "message", "ready": true} when every prerequisite is "ok" in the
// composition health, else {"blocked_by": ["nest=degraded", ...], "composition", "graph",
// "message", "ready": false}; an unknown name answers {"available", "error"}. The tower needs
// nothing, so its health is not asked. Fails with "Missing parameters", "Missing 'composition'
// parameter (tower|nest|node|nucleus)" or the health's error.
boost::asio::awaitable<base::Result<boost::json::value>> judge_composition_start(
    const CompositionHandlers& handlers, boost::json::value params);

// The method: judge_composition_start, and when params hold "execute": true and the judgement
// says ready, the graph it names is run instead (params {"graph_id", "params": the request's
// "params" or {}}) and the run's answer or error is the reply.
boost::asio::awaitable<base::Result<boost::json::value>> handle_composition_start(
    const CompositionHandlers& handlers, boost::json::value params);

// True when HALVEX_ECOSYSTEM_MANIFEST_PATH names a readable UTF-8 file whose text holds
// "[boot_order]" anywhere. The file is not parsed.
bool manifest_declares_boot_order();

// Params {"composition"} or {"name"}, else "nucleus". Answers {"boot_order", "composition",
// "source": "drovane" when the manifest declares a boot order, else "static_bootstrap",
// "strategy": "sequential"}. The order always comes from composition_boot_order. Never fails.
boost::asio::awaitable<base::Result<boost::json::value>> handle_composition_boot_order(
    const CompositionHandlers& handlers, boost::json::value params);

}  // namespace halvex::composition_handlers
