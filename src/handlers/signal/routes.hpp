#pragma once

// The methods of the signal handlers: the signal graphs on disk, the signal tools document,
// firing one signal as its graph, and the spore methods, which fire nest signals.

#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::signal_handlers {

struct SignalHandlers;

std::vector<handlers::RouteRow<SignalHandlers>> routes();

}  // namespace halvex::signal_handlers
