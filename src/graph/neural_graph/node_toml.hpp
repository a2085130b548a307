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

// How a date or time inside a node's open maps reaches JSON. A node of the executor's shape
// keeps it recognisable as a date-time: the object {"$__toml_private_datetime": text}, the form
// a deployment node's parameters use too. A node converted from the graph-definition shape has
// always carried the plain text.
enum class TomlDatetimeAs { marker, text };

// A TOML value as JSON: integers as signed numbers, NaN and infinities as null, dates and times
// in their TOML text (1979-05-27T07:32:00Z, fraction without trailing zeros, "Z" or +hh:mm)
// shaped as `datetimes` says, arrays and tables element by element.
boost::json::value toml_to_json(const toml::node& node, TomlDatetimeAs datetimes);

}  // namespace halvex::neural_graph
