#pragma once

// What the graph handlers share: the two directories that hold graph documents and the rule by
// which a graph id finds its file, the registries of graph executions and continuous sessions,
// and the router and translation registry that runs feed. The plain fields are set when the
// server is built and never changed afterwards, so the handlers read them without a lock; the
// registries are shared and locked.

#include "base/guarded.hpp"
#include "base/utc_time.hpp"
#include "graph/continuous/session_channels.hpp"
#include "graph/metrics/shared_metrics_store.hpp"
#include "graph/neural_executor/execution_context.hpp"
#include "routing/capability_translation/registry.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::neural_router {
class NeuralRouter;
}
namespace halvex::graph_documents {
class GraphEventBroadcaster;
}

namespace halvex::graph_handlers {

// One execution started by "graph.execute": "running" from its start, then "completed" or
// "failed". The node lists, the duration and the error are filled when the run ends.
struct ExecutionStatus {
  std::string execution_id;
  std::string state = "running";
  std::optional<std::uint64_t> current_phase = 0;
  std::uint64_t total_phases = 0;  // the graph's node count at the start
  std::vector<std::string> completed_nodes;
  std::vector<std::string> failed_nodes;
  // The ids a list left out past what a record keeps (keep_recorded_share), so that its JSON form
  // says the list was cut.
  std::uint64_t completed_nodes_omitted = 0;
  std::uint64_t failed_nodes_omitted = 0;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;
  // Start order among the records (not part of the JSON form): the oldest finished record is
  // the one dropped when the registry is full.
  std::uint64_t sequence = 0;

  bool finished() const { return state != "running"; }
  // {"completed_nodes", "current_phase", "duration_ms", "error", "execution_id",
  // "failed_nodes", "state", "total_phases"}, with "{list}_truncated": true and
  // "{list}_omitted" after a node list that was cut.
  boost::json::value to_json_value() const;
};

// A continuous session's state and the commands its loop takes.
using continuous::debug_name;
using continuous::SessionCommand;
using continuous::SessionState;

// One continuous session: reached only through its command sender; its state is read without
// waiting.
struct ContinuousSession {
  std::string graph_id;
  std::string started_at;
  // Queues a command for the session's loop; false when the loop has ended or its queue is full.
  std::function<continuous::SendOutcome(SessionCommand)> send_command;
  std::function<SessionState()> state;
};

// At most this many execution records are kept; past it the oldest finished one goes.
inline constexpr std::size_t kMaxExecutions = 1000;

// What one record keeps of what a request and its run bring, so that a full registry has a size
// known in advance: its execution id at most kMaxRunIdGraphBytes of the graph id (run_id), each
// node list its first kMaxRecordedNodes ids of at most kMaxRecordedNodeIdBytes each, and at most
// kMaxRecordedErrorBytes of the error, each text cut at a character boundary. A graph id is what
// the client sent and a graph file a client names holds up to 16 MiB of node ids. A record then
// holds at most 2 * 277 (the id, as key and member) + 2 * 100 * 128 + 1,024 = 27,178 bytes of
// text, under 40 KiB with the strings around them, and a full registry under 40 MiB.
inline constexpr std::size_t kMaxRunIdGraphBytes = 256;
inline constexpr std::size_t kMaxRecordedNodes = 100;
inline constexpr std::size_t kMaxRecordedNodeIdBytes = 128;
inline constexpr std::size_t kMaxRecordedErrorBytes = 1024;

// Cuts the record's node lists and error to what a record keeps (above), adding the ids a list
// leaves out to its count of omitted ids.
void keep_recorded_share(ExecutionStatus& status);

// At most this many continuous sessions run at once.
inline constexpr std::size_t kMaxSessions = 64;

using ExecutionRegistry = base::Guarded<std::map<std::string, ExecutionStatus>>;
using SessionRegistry = base::Guarded<std::map<std::string, ContinuousSession>>;

struct GraphHandler {
  // The server's configured graphs directory, made absolute; labelled "nucleus". Searched second.
  std::filesystem::path graphs_dir;
  // "runtime_graphs" beside `graphs_dir`; labelled "runtime". Searched first; "graph.save"
  // writes here and creates it when needed.
  std::filesystem::path runtime_graphs_dir;
  // The server's own family id.
  std::string family_id;
  std::shared_ptr<ExecutionRegistry> executions = std::make_shared<ExecutionRegistry>();
  std::shared_ptr<SessionRegistry> sessions = std::make_shared<SessionRegistry>();
  std::shared_ptr<neural_router::NeuralRouter> router;
  std::shared_ptr<capability_translation::SharedTranslationRegistry> translations;
  // A graph event bus shared with other subscribers; continuous sessions relay onto it.
  std::shared_ptr<graph_documents::GraphEventBroadcaster> shared_broadcaster;
  // Replaces the default path of the execution metrics store.
  std::optional<std::filesystem::path> metrics_path;
  // The server's one handle on that store, opened at first use and shared by every run and
  // every reader.
  std::shared_ptr<metrics::SharedMetricsStore> metrics_store =
      std::make_shared<metrics::SharedMetricsStore>();
  // The server's own socket: "neural-api" in the runs these handlers start.
  std::optional<std::filesystem::path> neural_api_socket;
};

// The handler state of a server whose graphs directory is `graphs_dir`: a relative directory is
// joined onto the working directory (kept as it is when that cannot be read), and the runtime
// directory is "runtime_graphs" in its parent (in `graphs_dir` itself when it has no parent),
// the parent taken of the directory without trailing separators and "." components. `graphs_dir`
// is kept as it is given and nothing is created. Both registries start empty.
GraphHandler resolve_runtime_graphs_dir(
    std::filesystem::path graphs_dir, std::string family_id,
    std::shared_ptr<neural_router::NeuralRouter> router = {},
    std::shared_ptr<capability_translation::SharedTranslationRegistry> translations = {});

// Gives a run these handlers start what the server's runs share: "neural-api" placed at the
// server's own socket, the vantle starter and the family's collective view.
void prepare_run_context(const GraphHandler& handler, neural_executor::ExecutionContext& context);

// "{graph_id}-{seconds since the epoch}" (`millis` false) or "-{milliseconds}" (`millis` true),
// with at most the first kMaxRunIdGraphBytes of a longer graph id: ids that share them share
// their runs' ids, as runs of one graph started in the same second do.
std::string run_id(std::string_view graph_id, base::UtcTime now, bool millis);
// RFC 3339 in UTC with the offset written "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string start_time_text(base::UtcTime now);

// The directory of the sockets named in translations and capability registrations, resolved at
// each call: the system runtime directory, else HALVEX_RUNTIME_DIR, else HALVEX_SOCKET_DIR, else
// "/run/vellix".
std::string runtime_socket_dir();

// The file of the graph `graph_id`: "<graph_id>.toml" in the runtime directory when it exists
// there, else in the graphs directory when it exists there; none otherwise. An id that is an
// absolute path or has a ".." component is never looked up, so no file outside the two
// directories is reached.
std::optional<std::filesystem::path> find_graph_file(const GraphHandler& handler,
                                                     std::string_view graph_id);

// Why `graph_id` cannot name a file of its own inside a graphs directory: it, or its file name
// "<graph_id>.toml", is not a plain name (base/plain_name.hpp), too long included. None when it
// can.
std::optional<std::string> graph_id_file_name_error(std::string_view graph_id);

}  // namespace halvex::graph_handlers
