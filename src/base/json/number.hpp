#pragma once

// A floating-point member of a JSON value: JSON has no NaN or infinity, so a value that is not
// finite is written as null rather than as text a reader would refuse.

#include <boost/json/value.hpp>

#include <cmath>

namespace halvex::json {

inline boost::json::value finite_or_null(double number) {
  return std::isfinite(number) ? boost::json::value(number) : boost::json::value(nullptr);
}

}  // namespace halvex::json
