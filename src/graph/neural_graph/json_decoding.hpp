#pragma once

// Reading a neural graph, its nodes and its run configuration from parsed JSON: the form in
// which clients hand a graph to save and in which lifecycle registration names a deployment
// node. A record is an object by member name (unknown members skipped) or an array of its
// members in declared order; the first failure ends the read and nothing partly read is kept.
//
// Object members are read in ascending byte order of their names, not in the order the sender
// wrote them, so that a value with several faults always reports the same one. Integer members
// refuse every number written with a fraction or exponent, whole ones included.

#include "base/json/decode.hpp"
#include "graph/neural_graph/graph.hpp"

#include <boost/json/value.hpp>

namespace halvex::neural_graph {

// The graph: "id", "version", "description", "nodes" and "config" are required; the array form
// must hold at least those five positions.
json::Decoded<Graph> read_graph(const boost::json::value& value);

// One node: only "id" is required (the first position of the array form).
json::Decoded<GraphNode> read_graph_node(const boost::json::value& value);

// The run configuration: all six members required, no defaults (unlike the [execution] table
// of the TOML form).
json::Decoded<GraphConfig> read_graph_config(const boost::json::value& value);

}  // namespace halvex::neural_graph
