#pragma once

// The two written forms of a neural graph: the JSON value that "graph.get" answers with and the
// TOML table that "graph.save" stores. Both carry the member names the JSON graph reader
// accepts, so a graph handed out can be read back. They differ only where the formats do: JSON
// writes an absent value as null, TOML leaves the key out and has neither null nor integers
// above 2^63 - 1.
//
// Every object and table comes out with its members in ascending byte order of their names,
// the maps copied from documents ("params", "config") included, so the text of a graph does not
// depend on the order of the document it was read from.

#include "base/error_chain.hpp"
#include "graph/neural_graph/graph.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <toml++/toml.h>

#include <optional>
#include <string>

namespace halvex::neural_graph {

// The member "genetics_tier" / "composition_model": the value's word, or null when absent.
void json_put_genetics_tier(boost::json::object& object, std::optional<GeneticsTier> tier);
void json_put_composition_model(boost::json::object& object, std::optional<CompositionModel> model);

// One node as it appears in its graph's JSON value.
boost::json::value to_json_value(const GraphNode& node);

// The six execution settings; the two counts as unsigned integers.
boost::json::value to_json_value(const GraphConfig& config);

// Cannot fail: every value of a graph has a JSON form. Unsigned numbers are written in full, a
// NaN or infinite max_load or tick number as null, the JSON maps of a node as they are. A graph
// without a clock has no "tick" member at all.
boost::json::value to_json_value(const Graph& graph);

// Fails with "u64 value was too large" for an unsigned number above 2^63 - 1 and with
// "unsupported unit type" for a null anywhere inside a node's params, config or operation params.
// The first failure ends the conversion.
base::Result<toml::table> to_toml_value(const Graph& graph);

// A JSON object as a TOML table, converted as a node's open maps are: fails with "unsupported
// unit type" for a null and "u64 value was too large" for a count TOML cannot hold.
base::Result<toml::table> json_to_toml_table(const boost::json::object& object);

// The text of a saved graph file: one top-level table "graph" holding `graph_table`. Fails with
// "Failed to serialize graph to TOML", also when the text would not read back as TOML (a key
// that the TOML writer cannot quote).
base::Result<std::string> graph_document_text(toml::table graph_table);

}  // namespace halvex::neural_graph
