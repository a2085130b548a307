#pragma once

#include "base/json/decode.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <vector>

namespace halvex::types {

// One output a graph node declares: its name and its type label, both free text.
struct NodeOutput {
  std::string name;
  std::string type;

  friend bool operator==(const NodeOutput&, const NodeOutput&) = default;
};

// Reads a node's output list: an array of NodeOutput records (objects, or arrays of name and
// type), in array order. The first bad element fails the whole list.
json::Decoded<std::vector<NodeOutput>> read_node_outputs(const boost::json::value& value);

}  // namespace halvex::types
