#pragma once

// Reading one neural graph node out of a TOML table, and TOML values as JSON values.

#include "base/json/read.hpp"
#include "graph/neural_graph/graph.hpp"

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <toml++/toml.h>

#include <string>

namespace halvex::neural_graph {

// A node of the executor's shape: only `id` is required; every sub-record takes the same keys
// as its JSON form. The error is the reader's text ("missing field `id`", "invalid type: ...").
boost::system::result<GraphNode, json::ReadError> read_graph_node_toml(const toml::table& table);

// A TOML value as JSON: integers as signed numbers, NaN and infinities as null, dates and times
// as their TOML text, arrays and tables element by element.
boost::json::value toml_to_json(const toml::node& node);

}  // namespace halvex::neural_graph
