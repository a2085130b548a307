#include "handlers/graph/graph_handler.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace halvex::graph_handlers {

namespace fs = std::filesystem;

namespace {

bool has_parent_component(const fs::path& path) {
  for (const fs::path& component : path) {
    if (component == "..") return true;
  }
  return false;
}

// Whether an id stays inside the directory it is joined onto.
bool stays_inside(std::string_view graph_id) {
  const fs::path id{std::string(graph_id)};
  return !id.is_absolute() && !has_parent_component(id);
}

}  // namespace

GraphHandler resolve_runtime_graphs_dir(fs::path graphs_dir, std::string family_id) {
  if (graphs_dir.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) graphs_dir = cwd / graphs_dir;
  }
  const fs::path parent = graphs_dir.parent_path();
  fs::path runtime = (parent.empty() || parent == graphs_dir ? graphs_dir : parent) /
                     "runtime_graphs";
  return GraphHandler{std::move(graphs_dir), std::move(runtime), std::move(family_id)};
}

std::optional<fs::path> find_graph_file(const GraphHandler& handler, std::string_view graph_id) {
  if (!stays_inside(graph_id) || graph_id.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string file_name = fmt::format("{}.toml", graph_id);
  for (const fs::path* dir : {&handler.runtime_graphs_dir, &handler.graphs_dir}) {
    fs::path candidate = *dir / file_name;
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> graph_id_file_name_error(std::string_view graph_id) {
  if (graph_id.empty() || graph_id.find('\0') != std::string_view::npos ||
      !stays_inside(graph_id)) {
    return fmt::format("Graph id '{}' cannot be used as a file name", graph_id);
  }
  return std::nullopt;
}

}  // namespace halvex::graph_handlers
