/*
 * Loads a cell graph file and extracts the few fields used to send and show it. Reading fails on
 * file, encoding or syntax errors, while extraction fails only for want of a string id.
 */
#include "cli/modes/nucleus/cell_graph.hpp"

#include "base/toml_text.hpp"
#include "base/unicode_text.hpp"

#include <fmt/format.h>

#include <utility>

namespace halvex::cli {

base::Result<CellGraphDocument> read_cell_graph(const std::filesystem::path& path) {
  const std::string shown = base::utf8_lossy(path.native());
  auto text = base::read_utf8_file(path.native());
  if (!text) {
    const auto& failure = text.error();
    auto cause = failure.io ? base::ErrorChain::from_io(failure.io, failure.message)
                            : base::ErrorChain::because(failure.message);
    return std::move(cause).context(fmt::format("Cannot read cell graph: {}", shown));
  }
  auto table = base::parse_toml(*text, shown);
  if (!table) {
    return base::ErrorChain::because(table.error().description)
        .context(fmt::format("Invalid TOML: {}", shown));
  }
  return CellGraphDocument{std::move(*text), std::move(*table)};
}

base::Result<CellGraphInfo> parse_cell_graph_info(const toml::table& document) {
  // Indexing a missing table yields an empty view in toml++, so a document without [graph] reaches
  // the null checks below. A value of the wrong type also gives null: id = 7 is reported as
  // missing.
  const auto graph = document["graph"];
  const auto* id = graph["id"].as_string();
  if (id == nullptr) return base::ErrorChain::because("Cell graph missing [graph].id field");
  const auto* description = graph["description"].as_string();
  const auto* gate = graph["metadata"]["gate"].as_string();
  return CellGraphInfo{id->get(), description ? description->get() : "(no description)",
                       gate ? gate->get() : "local"};
}

}  // namespace halvex::cli
