#pragma once

// Small pieces several graph methods share: the session id of the continuous-session commands,
// reading a graph document in either of its two forms as a deployment graph, the vellix boundary
// rule, and where the execution metrics store lives.

#include "base/error_chain.hpp"
#include "graph/graph_documents/deployment_graph.hpp"
#include "graph/neural_graph/graph.hpp"
#include "handlers/graph/graph_handler.hpp"

#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace halvex::graph_handlers {

// The text of params.session_id (an empty text included). Fails with "Missing parameters" when
// params is null, and with "Missing session_id" when it is not an object holding a string there.
base::Result<std::string> require_session_id(const boost::json::value& params);

// The same for params.graph_id: "Missing parameters", then "Missing graph_id". When it succeeds,
// params is an object.
base::Result<std::string> require_graph_id(const boost::json::value& params);

// `text` read as a deployment graph document (a top-level "graph" table) and returned as it
// stands, unless it is a graph graph.save stored (neural_graph::is_saved_graph_text); failing
// that, read as a neural graph and converted: its id kept only when it is a
// valid deployment graph id ("_unset" otherwise), the name, metadata and outputs it kept from a
// deployment document (its description as the name when it kept none), its tier and composition
// model in the metadata, its coordination matched without regard to case
// ("conditional_dag" with the underscore; anything unknown is sequential), its env, and its
// nodes converted in order. When neither reads, fails with "Failed to parse graph '<name>' as
// either DeploymentGraph or neural Graph" over the neural reader's error.
base::Result<graph_documents::DeploymentGraph> parse_deployment_graph(std::string_view text,
                                                                      std::string_view name);

// On the vellix boundary every node that names a capability domain must name at least one
// permitted domain. A node's domains are its selector's capability, whole, then the part before
// the first "." of each of its capabilities. Fails with "Vellix composition validation failed:"
// and one "\n  - node '<id>' has domains [...] — not permitted on vellix boundary" per offending
// node.
base::Result<void> validate_vellix_composition(const std::vector<neural_graph::GraphNode>& nodes);

// The execution metrics store: `explicit_path` when given, else "neural_api_metrics.redb" in the
// system data directory, else in "/run/vellix" when the system directories cannot be resolved.
std::filesystem::path metrics_db_path(const std::optional<std::filesystem::path>& explicit_path);

// The graph file a request names by path: none when `params` has no member "graph_path", so that
// the graph id's file in the server's graph directories is meant; the path when the member is a
// text holding an absolute path; otherwise the error "graph_path must be an absolute path". The
// file may lie anywhere: the method gate has already decided whether the caller may name files,
// and the file is read as one from a place the server does not own (a regular file, bounded).
std::optional<base::Result<std::filesystem::path>> named_graph_path(
    const boost::json::object& params);

// The graph a pipeline or session request names, read and checked up to its coordination, which
// must be `wanted`. The file is the one of named_graph_path when the request names one, else the
// graph id's. Fails, in this order, with "Missing parameters", "Missing graph_id", the error of
// named_graph_path, "Graph '{}' not found in nucleus ({}) or runtime ({})", "Failed to read:
// {path}" (the file error beneath), the parser's error, or "Graph '{}' has coordination '{}', not
// {wanted}".
struct CoordinatedGraph {
  std::string requested_id;
  graph_documents::DeploymentGraph graph;
};
base::Result<CoordinatedGraph> load_coordinated_graph(const GraphHandler& handler,
                                                      const boost::json::value& params,
                                                      graph_documents::CoordinationMode wanted);

// One translation a graph's node implies: `semantic` served by `provider`'s `method` at `socket`.
struct GraphTranslation {
  std::string semantic;
  std::string provider;
  std::string method;
  std::string socket;
};

// Registers a graph's translations as one registration, each logged by `log` at debug level as
// "{line_start}{semantic} → {provider}:{method} @ {socket}": none of them when the registry has
// no room for the names it does not hold yet (its refusal).
std::optional<base::ErrorChain> register_graph_translations_at_once(
    const GraphHandler& handler, const std::vector<GraphTranslation>& translations,
    spdlog::logger& log, std::string_view line_start);

}  // namespace halvex::graph_handlers
