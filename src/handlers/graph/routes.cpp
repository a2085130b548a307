/*
 * Builds the table that ties the names of the graph methods to the handlers that answer them.
 * Nothing runs here: a row holds the method's names, a one-line description, the path of the
 * source file that defines the handler, and the handler's address. The caller of routes() gets a
 * new vector each time and does the dispatching with it. The handlers themselves come from the
 * included headers, so a new method needs its declaration there and a row here.
 */
#include "handlers/graph/routes.hpp"

#include "handlers/graph/catalogue.hpp"
#include "handlers/graph/continuous.hpp"
#include "handlers/graph/execute_pipeline.hpp"
#include "handlers/graph/execution.hpp"
#include "handlers/graph/graph_list.hpp"
#include "handlers/graph/suggestions.hpp"
#include "handlers/graph/validation.hpp"

namespace halvex::graph_handlers {

// Several names in a row's first braces are aliases of one handler: "graph.get", "graph.load" and
// "neural_api.get_graph" all reach handle_graph_get. The reverse occurs too, as
// "composition.deploy" and "graph.execute" have separate rows but point at the same function, so a
// change to handle_graph_execute alters both.
std::vector<handlers::RouteRow<GraphHandler>> routes() {
  // The descriptions and file paths are plain text that the compiler cannot check against the
  // handlers. Moving a handler means editing its path here, and the "at most 1,000" of
  // graph.suggest_optimizations repeats the default count of SuggestionBound.
  return {
      {{"neural_api.list_graphs", "graph.list"},
       "Lists the graph documents of the runtime and nucleus graph directories.",
       "handlers/graph/graph_list.cpp",
       &handle_graph_list},
      {{"neural_api.get_graph", "graph.get", "graph.load"},
       "Loads the graph named by graph_id and returns it as JSON.",
       "handlers/graph/catalogue.cpp",
       &handle_graph_get},
      {{"neural_api.save_graph", "graph.save"},
       "Saves a graph (flat JSON, TOML text or graph and nodes) into the runtime graphs.",
       "handlers/graph/catalogue.cpp",
       &handle_graph_save},
      {{"graph.verify"},
       "Checks a graph document's content hash and signature.",
       "handlers/graph/validation.cpp",
       &handle_graph_verify},
      // A rehearsal of a deployment reads graphs the way these handlers do.
      {{"composition.deploy.shadow"},
       "Validates a deployment graph and resolves its capabilities without deploying.",
       "handlers/graph/validation.cpp",
       &handle_composition_deploy_shadow},
      {{"neural_api.execute_graph", "graph.execute"},
       "Starts the graph named by graph_id in the background and returns its execution id.",
       "handlers/graph/execution.cpp",
       &handle_graph_execute},
      {{"neural_api.get_execution_status", "graph.status"},
       "Reports the state and progress of an execution or continuous session.",
       "handlers/graph/execution.cpp",
       &handle_graph_status},
      {{"composition.deploy"},
       "Executes a deployment graph, exactly as graph.execute.",
       "handlers/graph/execution.cpp",
       &handle_graph_execute},
      {{"graph.execute_pipeline", "neural_api.execute_pipeline"},
       "Runs a pipeline graph to completion and returns its item counts and duration.",
       "handlers/graph/execute_pipeline.cpp",
       &handle_graph_execute_pipeline},
      {{"graph.start_continuous", "neural_api.start_continuous"},
       "Starts a continuous session of a continuous graph.",
       "handlers/graph/continuous.cpp",
       &handle_graph_start_continuous},
      {{"graph.suggest_optimizations", "neural_api.suggest_optimizations"},
       "Suggests at most 1,000 optimisations for a graph from its recorded execution metrics.",
       "handlers/graph/suggestions.cpp",
       &handle_graph_suggest_optimizations},
      {{"graph.pause_continuous", "neural_api.pause_continuous"},
       "Pauses a continuous session.",
       "handlers/graph/continuous.cpp",
       &handle_graph_pause_continuous},
      {{"graph.resume_continuous", "neural_api.resume_continuous"},
       "Resumes a paused continuous session.",
       "handlers/graph/continuous.cpp",
       &handle_graph_resume_continuous},
      {{"graph.stop_continuous", "neural_api.stop_continuous"},
       "Stops a continuous session.",
       "handlers/graph/continuous.cpp",
       &handle_graph_stop_continuous},
      {{"graph.tick_status"},
       "Lists the continuous sessions and their states.",
       "handlers/graph/continuous.cpp",
       &handle_graph_tick_status},
  };
}

}  // namespace halvex::graph_handlers
