/*
 * Builds a JSON array of graph summaries from the graph files in two directories. The runtime
 * directory is walked before the graphs directory, and one set of seen ids spans both walks, so a
 * runtime graph hides a graph of the same id in the other directory. Each file is tried with the
 * neural reader and then with the deployment reader, and the one that accepts it supplies both the
 * id and the summary. The walk blocks, so the coroutine at the end hands it to the blocking pool.
 */
#include "handlers/graph/graph_list.hpp"

#include "base/asio/blocking.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "graph/graph_documents/loader.hpp"
#include "graph/neural_graph/parsing.hpp"
#include "handlers/graph/graph_files.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace halvex::graph_handlers {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

std::shared_ptr<spdlog::logger> graph_list_logger() {
  return base::module_logger(base::log_targets::kHandlersGraph);
}

std::string shown(const fs::path& path) { return base::utf8_lossy(path.native()); }

bj::object entry(std::string_view id, std::string_view version, std::string_view description,
                 std::size_t node_count, std::string_view coordination, bool continuous,
                 std::string_view tier) {
  // The JSON object copies the text behind these views, so a summary outlives the parsed graph it
  // was made from. The cast gives the node count one fixed unsigned JSON number type whatever the
  // width of size_t.
  return bj::object{{"continuous", continuous},
                    {"coordination", coordination},
                    {"description", description},
                    {"estimated_time_ms", nullptr},
                    {"id", id},
                    {"node_count", static_cast<std::uint64_t>(node_count)},
                    {"tags", bj::array{}},
                    {"tier", tier},
                    {"version", version}};
}

// The summary of one graph file, or none when neither reader accepts it. `id` is set to the
// graph's id either way it was read.
std::optional<bj::object> summary_of(const fs::path& file, std::string_view tier, std::string& id) {
  auto neural = neural_graph::load_neural_graph_file(file);
  if (neural) {
    id = neural->id;
    // value_or makes a temporary string that lives until the end of this return statement, long
    // enough for entry to copy it. A neural graph that states no coordination is listed as
    // "sequential".
    return entry(neural->id, neural->version, neural->description, neural->nodes.size(),
                 neural->coordination.value_or("sequential"), neural->is_continuous(), tier);
  }
  // Reached when the neural reader failed; its error stays in `neural` so that the warning below
  // can report both causes together.
  auto deployment = graph_documents::load_graph_from_path(file);
  if (deployment) {
    id = deployment->id;
    return entry(deployment->id, deployment->version.empty() ? "0.0.0" : deployment->version,
                 deployment->description, deployment->nodes.size(),
                 graph_documents::text_form(deployment->coordination),
                 deployment->coordination == graph_documents::CoordinationMode::continuous, tier);
  }
  graph_list_logger()->warn(
      "graph.list: TOML file failed both parsers — skipping path={} neural_err={} "
      "deploy_err={}",
      shown(file), neural.error().full(), deployment.error().message());
  return std::nullopt;
}

bool is_existing_directory(const fs::path& path) {
  // The error_code overload turns a failed lookup into false instead of an exception, so a missing
  // directory is simply passed over.
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

bj::array list_graphs(const GraphHandler& handler) {
  bj::array entries;
  std::set<std::string, std::less<>> seen;
  bool visited = false;
  // The order here sets precedence: with "a" in the first directory and "a" and "b" in the second,
  // the list holds "a" as "runtime" and "b" as "nucleus".
  const std::pair<const fs::path*, std::string_view> directories[] = {
      {&handler.runtime_graphs_dir, "runtime"}, {&handler.graphs_dir, "nucleus"}};
  for (const auto& [dir, tier] : directories) {
    if (!is_existing_directory(*dir)) continue;
    // Set for a directory that exists even if it holds no files, so the debug line below means
    // that neither directory was there, not that the list came out empty.
    visited = true;
    std::vector<fs::path> files;
    collect_toml_files(*dir, files);
    graph_list_logger()->info("graph.list: scanning {} ({} .toml files found)", shown(*dir),
                              files.size());
    for (const fs::path& file : files) {
      std::string id;
      std::optional<bj::object> summary = summary_of(file, tier, id);
      // The summary is tested before the insert: a rejected file leaves `id` empty, and that empty
      // id must not be marked as seen.
      if (!summary || !seen.insert(id).second) continue;
      entries.push_back(std::move(*summary));
    }
  }
  if (!visited) {
    graph_list_logger()->debug(
        "graph.list: no readable graphs directory found graphs_dir={} runtime_dir={}",
        shown(handler.graphs_dir), shown(handler.runtime_graphs_dir));
  }
  return entries;
}

boost::asio::awaitable<base::Result<bj::value>> handle_graph_list(const GraphHandler& handler,
                                                                  bj::value /*params*/) {
  // The lambda holds the handler by reference, so the handler must stay alive until the pool work
  // has finished and this coroutine has resumed.
  co_return co_await base::on_blocking_pool([&handler] { return bj::value(list_graphs(handler)); });
}

}  // namespace halvex::graph_handlers
