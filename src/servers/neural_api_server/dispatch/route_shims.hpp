#pragma once

// A small route that hands its work to another part of the system: the request of a nest signal
// ("nucleus.ingest_spore", "nucleus.emit_spore") for the signal dispatch.

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace halvex::neural_api_server {

// What the signal dispatch receives for the nest signal `operation`: {"params": the params
// copied ({} without them), "signal": "nest." followed by the operation}.
boost::json::value nest_signal_request(std::string_view operation,
                                       const std::optional<boost::json::value>& params);

}  // namespace halvex::neural_api_server
