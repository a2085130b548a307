#pragma once

// Whether two JSON values are the same, for tests and fuzz targets that compare two reads.

#include <boost/json/value.hpp>

#include <cmath>
#include <cstddef>

namespace halvex::test_support {

// How numbers are compared: exactly (the same kind and value, a signed zero apart from the zero,
// 1 apart from 1.0), or only as being numbers.
enum class Numbers { kExact, kAnyNumber };

// The same containers with the same keys in the same order, the same strings and literals, and
// numbers as `numbers` says, all the way down.
inline bool same_values(const boost::json::value& a, const boost::json::value& b,
                        Numbers numbers = Numbers::kExact) {
  if (numbers == Numbers::kAnyNumber && (a.is_number() || b.is_number())) {
    return a.is_number() && b.is_number();
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_double()) return std::signbit(a.get_double()) == std::signbit(b.get_double()) && a == b;
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->key() != j->key() || !same_values(i->value(), j->value(), numbers)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same_values(x[i], y[i], numbers)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace halvex::test_support
