#pragma once

// JSON numbers as the system reads and writes them.

#include <boost/json/value.hpp>

#include <cmath>
#include <cstdint>
#include <optional>

namespace halvex::json {

// A floating-point member of a JSON value: JSON has no NaN or infinity, so a value that is not
// finite is written as null rather than as text a reader would refuse.
inline boost::json::value finite_or_null(double number) {
  return std::isfinite(number) ? boost::json::value(number) : boost::json::value(nullptr);
}

// A count or a limit as a member gives it: an integer from 0 up, within 64 bits. None for an
// absent member (a null pointer), a fraction or exponent (1.0 and 1e3 included), a negative
// number or any other type.
inline std::optional<std::uint64_t> whole_count(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) {
    return static_cast<std::uint64_t>(value->get_int64());
  }
  return std::nullopt;
}

}  // namespace halvex::json
