#pragma once

// A cell graph: the deploy graph of a cell (a garden or protist, a group of vantles that joins a
// running VEZERAR). It is an ordinary graph document; the VEZERAR executes it by its id. Here it
// is read only for the id it is sent by and the description and gate it is shown with.

#include "base/error_chain.hpp"

#include <toml++/toml.h>

#include <filesystem>
#include <string>

namespace halvex::cli {

// The parsed document together with the text it was parsed from.
struct CellGraphDocument {
  std::string source;
  toml::table table;
};

struct CellGraphInfo {
  std::string id;
  std::string description;
  std::string gate;
};

// The whole file as UTF-8 text, parsed as TOML. Errors:
//   "Cannot read cell graph: {path}"   the file cannot be read or is not UTF-8 (cause beneath)
//   "Invalid TOML: {path}"             the text is no TOML document (the parser's error beneath)
base::Result<CellGraphDocument> read_cell_graph(const std::filesystem::path& path);

// [graph].id (a string, required: else "Cell graph missing [graph].id field"),
// [graph].description (a string, else "(no description)") and [graph.metadata].gate (a string,
// else "local").
base::Result<CellGraphInfo> parse_cell_graph_info(const toml::table& document);

}  // namespace halvex::cli
