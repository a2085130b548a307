/*
 * Builds the state that the graph handlers share and turns a graph id into a file path, a run id
 * or a refusal. resolve_runtime_graphs_dir settles the two directories up front, and
 * find_graph_file later joins ids onto them, the runtime directory first. prepare_run_context
 * fills a run's context from the same handler state. keep_recorded_share bounds an execution
 * record, and the omitted counts it adds up are what to_json_value uses to mark a list as cut.
 */
#include "handlers/graph/graph_handler.hpp"

#include "base/json/list_budget.hpp"
#include "base/path_form.hpp"
#include "base/plain_name.hpp"
#include "base/unicode_text.hpp"
#include "graph/neural_executor/collective_view.hpp"
#include "graph/neural_executor/start_node_context.hpp"
#include "host/env_settings.hpp"
#include "host/system_paths.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace halvex::graph_handlers {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, so "a..b" passes while "a/../b" is refused, even though that one
// would end up inside the directory again.
bool has_parent_component(const fs::path& path) {
  for (const fs::path& component : path) {
    if (component == "..") return true;
  }
  return false;
}

// Whether an id stays inside the directory it is joined onto.
bool stays_inside(std::string_view graph_id) {
  const fs::path id{std::string(graph_id)};
  // Joining an absolute path with operator/ discards the left side, so "/x/y" would replace the
  // directory altogether. A relative id such as "a/b" passes and names a file in a subdirectory.
  return !id.is_absolute() && !has_parent_component(id);
}

}  // namespace

boost::json::value ExecutionStatus::to_json_value() const {
  boost::json::object out;
  out["completed_nodes"] = boost::json::array(completed_nodes.begin(), completed_nodes.end());
  halvex::json::mark_cut(out, "completed_nodes", completed_nodes_omitted);
  // An absent phase or error is written as null instead of being left out, so readers find the
  // same keys whatever the state.
  if (current_phase) {
    out["current_phase"] = *current_phase;
  } else {
    out["current_phase"] = nullptr;
  }
  out["duration_ms"] = duration_ms;
  if (error) {
    out["error"] = *error;
  } else {
    out["error"] = nullptr;
  }
  out["execution_id"] = execution_id;
  out["failed_nodes"] = boost::json::array(failed_nodes.begin(), failed_nodes.end());
  halvex::json::mark_cut(out, "failed_nodes", failed_nodes_omitted);
  out["state"] = state;
  out["total_phases"] = total_phases;
  return out;
}

GraphHandler resolve_runtime_graphs_dir(
    fs::path graphs_dir, std::string family_id, std::shared_ptr<neural_router::NeuralRouter> router,
    std::shared_ptr<capability_translation::SharedTranslationRegistry> translations) {
  if (graphs_dir.is_relative()) {
    std::error_code ec;
    // The error_code overload keeps an unreadable working directory from throwing; the path then
    // simply stays relative.
    const fs::path cwd = fs::current_path(ec);
    if (!ec) graphs_dir = cwd / graphs_dir;
  }
  // "/p/graphs/" and "/p/graphs/." name /p/graphs too: its parent is /p, not the directory.
  const fs::path typed = base::normalized_path(graphs_dir);
  const fs::path parent = typed.parent_path();
  // "/srv/graphs" gives "/srv/runtime_graphs". A bare "graphs" has an empty parent and "/" is its
  // own parent, so both take the directory itself: "graphs/runtime_graphs" and "/runtime_graphs".
  fs::path runtime = (parent.empty() || parent == typed ? typed : parent) / "runtime_graphs";
  GraphHandler handler;
  handler.graphs_dir = std::move(graphs_dir);
  handler.runtime_graphs_dir = std::move(runtime);
  handler.family_id = std::move(family_id);
  handler.router = std::move(router);
  // A missing registry is replaced by an empty one because register_graph_translations_at_once
  // dereferences the pointer without a check. The router gets no such default and may stay null.
  handler.translations =
      translations ? std::move(translations)
                   : std::make_shared<capability_translation::SharedTranslationRegistry>();
  return handler;
}

void prepare_run_context(const GraphHandler& handler, neural_executor::ExecutionContext& context) {
  if (handler.neural_api_socket) {
    // Each call makes a new nucleation, so runs do not share one through the handler. The socket
    // is remembered under the context's family id, not the handler's.
    auto nucleation = std::make_shared<base::Guarded<host::SocketNucleation>>();
    nucleation->write([&](host::SocketNucleation& fresh) {
      fresh.remember("neural-api", context.family_id(), *handler.neural_api_socket);
    });
    context.set_socket_nucleation(std::move(nucleation));
  }
  // The "start" nodes of these runs start their vantle by capability, and their "auto" nodes
  // ask the family's collective view where to run.
  context.set_vantle_starter(neural_executor::capability_vantle_starter());
  context.set_collective_query(neural_executor::family_collective_query());
}

std::string run_id(std::string_view graph_id, base::UtcTime now, bool millis) {
  const auto since_epoch = now.time_since_epoch();
  const long long count =
      millis ? std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count()
             : std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // The number adds at most 20 characters and the dash one, which gives the 256 + 1 + 20 = 277
  // bytes used in the header's size bound.
  return fmt::format("{}-{}", base::utf8_prefix(graph_id, kMaxRunIdGraphBytes), count);
}

namespace {

void keep_start(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  // The cut may fall short of the limit: with a limit of 128, a three-byte character starting at
  // offset 126 does not fit, and 126 bytes remain.
  text.resize(base::utf8_prefix(text, limit).size());
  // Shrinking the size leaves the capacity as it was, so without this a record could go on holding
  // the memory of a very long text.
  text.shrink_to_fit();
}

void keep_recorded_nodes(std::vector<std::string>& ids, std::uint64_t& omitted) {
  if (ids.size() > kMaxRecordedNodes) {
    // Counted before the resize, while the full size is still known: 250 ids add 150 and leave
    // 100. A second call finds 100 and adds nothing. Ids that are only shortened below are not
    // counted as omitted.
    omitted += ids.size() - kMaxRecordedNodes;
    ids.resize(kMaxRecordedNodes);
    ids.shrink_to_fit();
  }
  for (std::string& id : ids) keep_start(id, kMaxRecordedNodeIdBytes);
}

}  // namespace

void keep_recorded_share(ExecutionStatus& status) {
  keep_recorded_nodes(status.completed_nodes, status.completed_nodes_omitted);
  keep_recorded_nodes(status.failed_nodes, status.failed_nodes_omitted);
  if (status.error) keep_start(*status.error, kMaxRecordedErrorBytes);
}

std::string start_time_text(base::UtcTime now) { return base::to_rfc3339_offset(now); }

std::string runtime_socket_dir() {
  if (auto paths = host::SystemPaths::from_env()) {
    return base::utf8_lossy(paths->runtime_dir.native());
  }
  for (const char* name : {"HALVEX_RUNTIME_DIR", "HALVEX_SOCKET_DIR"}) {
    if (auto value = host::env_text(name)) return *value;
  }
  return "/run/vellix";
}

std::optional<fs::path> find_graph_file(const GraphHandler& handler, std::string_view graph_id) {
  // The system reads a path only up to a NUL, so an id containing one would look up a different
  // name, without the ".toml" added after it.
  if (!stays_inside(graph_id) || graph_id.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string file_name = fmt::format("{}.toml", graph_id);
  for (const fs::path* dir : {&handler.runtime_graphs_dir, &handler.graphs_dir}) {
    fs::path candidate = *dir / file_name;
    std::error_code ec;
    // With an error_code, exists answers false on failure, so a runtime directory that cannot be
    // examined falls through to the graphs directory.
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// A value is the reason for refusing the id; an empty result means it can be used.
std::optional<std::string> graph_id_file_name_error(std::string_view graph_id) {
  // The file is "<graph_id>.toml": an id that is plain but leaves no room for the extension
  // names no file either.
  if (!base::is_plain_name(graph_id) || !base::is_plain_name(fmt::format("{}.toml", graph_id))) {
    return fmt::format("Graph id '{}' cannot be used as a file name", graph_id);
  }
  return std::nullopt;
}

}  // namespace halvex::graph_handlers
