#pragma once

// The order in which the neural graph's JSON readers read a record's members. Boost.JSON keeps
// the sender's member order; the readers read an object's members in ascending byte order of
// their names instead, so that a value with several faults always reports the same one,
// however it was written. The array form is read by position.

#include "base/json/decode.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

namespace halvex::neural_graph::internal {

// Stores a successful read in `target`, or passes the error on.
template <class T, class Target>
json::Decoded<void> store(json::Decoded<T> read, Target& target) {
  if (!read) return read.error();
  target = std::move(*read);
  return {};
}

// Calls `read(index, member)` for every present member of one record (`fields` as
// json::record_fields found them in `value`), by name in the object form and by position in the
// array form. The first failure ends the read and is returned.
template <class Read>
json::Decoded<void> read_members(const boost::json::value& value, const json::RecordFields& fields,
                                 const json::RecordShape& shape, Read&& read) {
  std::vector<std::size_t> order(shape.members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (value.is_object()) {
    std::sort(order.begin(), order.end(), [&shape](std::size_t left, std::size_t right) {
      return shape.members[left] < shape.members[right];
    });
  }
  for (const std::size_t index : order) {
    const auto* member = fields.get(index);
    if (member == nullptr) continue;
    auto done = read(index, *member);
    if (!done) return done.error();
  }
  return {};
}

// The members of a JSON object that stands for a map, in ascending byte order of their names.
inline std::vector<const boost::json::key_value_pair*> members_by_name(
    const boost::json::object& object) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](const auto* left, const auto* right) { return left->key() < right->key(); });
  return members;
}

}  // namespace halvex::neural_graph::internal
