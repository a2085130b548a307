#pragma once

// Small routes that hand their work to other parts of the system: the tier plan built from the
// router's composition patterns, and the request of a nest signal ("nucleus.ingest_spore",
// "nucleus.emit_spore") for the signal dispatch.

#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace halvex::neural_api_server {

// "neural_api.plan_tier": the plan of the tier named by the text params.tier (tower when params
// holds no text "tier"; standalone for a text naming no tier, case mattering). The pattern table
// is read-locked only while the plan is collected. Never fails.
boost::asio::awaitable<boost::json::value> handle_plan_tier(
    ServerHandle server, std::optional<boost::json::value> params);

// What the signal dispatch receives for the nest signal `operation`: {"params": the params
// copied ({} without them), "signal": "nest." followed by the operation}.
boost::json::value nest_signal_request(std::string_view operation,
                                       const std::optional<boost::json::value>& params);

}  // namespace halvex::neural_api_server
