#pragma once

// The methods the inference handlers answer: scheduling on the family's gates, the gate listing,
// the provider registry and the calls passed on to providers.

#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::inference_handlers {

struct InferenceHandler;

std::vector<handlers::RouteRow<InferenceHandler>> routes();

}  // namespace halvex::inference_handlers
