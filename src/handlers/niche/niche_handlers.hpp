#pragma once

// What the niche handlers share: the server's graphs directory and family, and the way to run a
// graph on the server's own graph handlers. A deployment runs there, not on a context of its
// own, so what it starts (a run, a continuous session) stays listed and reachable after the call.

#include "base/error_chain.hpp"
#include "handlers/family_seams.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace halvex::niche_handlers {

// Records `record_id` as a running execution of `total_phases` phases, then runs "graph.execute"
// with `params` and answers what it answers; the record follows the outcome (a named seam).
using GraphDeployer = handlers::RecordedGraphRun;

struct NicheHandlers {
  std::filesystem::path graphs_dir;
  std::string family_id;
  // Bound by the server to its graph handlers; empty where there are none.
  GraphDeployer deploy_graph;
};

// Params ignored. The catalog as a JSON array (niche_templates_json).
boost::asio::awaitable<base::Result<boost::json::value>> handle_niche_list(
    const NicheHandlers& handlers, boost::json::value params);

// Params {"template_id"}. Answers what "graph.execute" answers for the template's graph with
// the server's family. Fails with "Missing parameters", "Missing template_id", "Unknown
// template: {}", "Graph not found: {}" (the graph id), the loader's error, or the execution's.
// Nothing is recorded for the first five; from then on "niche-{template}-{unix seconds}" is.
boost::asio::awaitable<base::Result<boost::json::value>> handle_niche_deploy(
    const NicheHandlers& handlers, boost::json::value params);

}  // namespace halvex::niche_handlers
