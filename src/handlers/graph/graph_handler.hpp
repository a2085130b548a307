#pragma once

// What the graph handlers share: the two directories that hold graph documents and the rule by
// which a graph id finds its file. Built once by the server and never changed afterwards, so the
// handlers read it without a lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::graph_handlers {

struct GraphHandler {
  // The server's configured graphs directory, made absolute; labelled "nucleus". Searched second.
  std::filesystem::path graphs_dir;
  // "runtime_graphs" beside `graphs_dir`; labelled "runtime". Searched first; "graph.save"
  // writes here and creates it when needed.
  std::filesystem::path runtime_graphs_dir;
  // The server's own family id.
  std::string family_id;
};

// The handler state of a server whose graphs directory is `graphs_dir`: a relative directory is
// joined onto the working directory (kept as it is when that cannot be read), and the runtime
// directory is "runtime_graphs" in its parent (in `graphs_dir` itself when it has no parent).
// Nothing is normalised or created.
GraphHandler resolve_runtime_graphs_dir(std::filesystem::path graphs_dir, std::string family_id);

// The file of the graph `graph_id`: "<graph_id>.toml" in the runtime directory when it exists
// there, else in the graphs directory when it exists there; none otherwise. An id that is an
// absolute path or has a ".." component is never looked up, so no file outside the two
// directories is reached.
std::optional<std::filesystem::path> find_graph_file(const GraphHandler& handler,
                                                     std::string_view graph_id);

// Why `graph_id` cannot name a file of its own inside a graphs directory: empty, absolute, a NUL
// character or a ".." component. None when it can.
std::optional<std::string> graph_id_file_name_error(std::string_view graph_id);

}  // namespace halvex::graph_handlers
