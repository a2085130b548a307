#pragma once

// Reading a neural graph from a TOML document. Nodes come either in the executor's own shape
// (a root `[[nodes]]` array) or in the graph-definition shape (`[[graph.nodes]]`), which is
// converted node by node. A graph stored by graph.save (its `[graph.config]` holding the run
// settings) is read whole: its `[[graph.nodes]]` are in the executor's shape, and its run
// settings, genetics tier and composition model stand in the graph table. The reader is lenient:
// nearly every key has a default and a key of the wrong type mostly counts as absent. Not so the
// clock, `[graph.tick]`, which is refused as the graph loader refuses it.

#include "base/error_chain.hpp"
#include "base/outside_file.hpp"
#include "graph/neural_graph/graph.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvex::neural_graph {

base::Result<Graph> parse_neural_graph_toml(std::string_view text);

// Whether `text` is a graph graph.save stored, which parse_neural_graph_toml reads whole: a
// [graph] table whose `nodes` array stands in it (no root `nodes` array) beside a [graph.config]
// holding the run settings. False for a text that is no TOML document.
bool is_saved_graph_text(std::string_view text);

// The most a graph file is read to, by the loader (through the outside reader, whose cap this is)
// and by every method that reads one: what graph.save writes must not be larger, or it could never
// be read back.
inline constexpr std::size_t kMaxGraphFileBytes = base::kOutsideFileCap;

// Reads and parses the file, at most kMaxGraphFileBytes; a graph without an id ("unknown") takes
// the file's name, without its last extension, lower-cased and with spaces turned into hyphens.
base::Result<Graph> load_neural_graph_file(const std::filesystem::path& path);

}  // namespace halvex::neural_graph
