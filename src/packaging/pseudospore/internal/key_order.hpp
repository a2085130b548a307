#pragma once

#include "base/json/decode.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

namespace halvex::pseudospore::internal {

// Reads the fields of a JSON record one by one with `read_field(index)`: in ascending order of
// their names when the record is an object, so that of several faults the one under the first key
// is reported whatever the document's order (as the TOML records are read), and by position when
// it is an array. The first failure ends the reading.
template <class ReadField>
json::Decoded<void> read_in_key_order(const boost::json::value& record,
                                      const json::RecordShape& shape, ReadField read_field) {
  std::vector<std::size_t> order(shape.members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (record.is_object()) {
    std::sort(order.begin(), order.end(), [&shape](std::size_t a, std::size_t b) {
      return shape.members[a] < shape.members[b];
    });
  }
  for (const auto index : order) {
    if (auto read = read_field(index); !read) return read.error();
  }
  return {};
}

}  // namespace halvex::pseudospore::internal
