#pragma once

// What each route does, in one line, for the list of methods in docs/methods.md. Kept beside the
// routes so that a new operation cannot be added without saying what it does: the switch behind
// route_summary names every enumerator and has no default, so a missing one fails the build.

#include "handlers/route.hpp"

#include <string_view>

namespace halvex::handlers {

// One short sentence on what the operation does; every method name of the route shares it.
std::string_view route_summary(Route route);

}  // namespace halvex::handlers
