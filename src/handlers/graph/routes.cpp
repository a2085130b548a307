#include "handlers/graph/routes.hpp"

#include "handlers/graph/catalogue.hpp"
#include "handlers/graph/continuous.hpp"
#include "handlers/graph/execution.hpp"
#include "handlers/graph/graph_list.hpp"
#include "handlers/graph/pipeline.hpp"
#include "handlers/graph/suggestions.hpp"
#include "handlers/graph/validation.hpp"

namespace halvex::graph_handlers {

using handlers::Route;

std::vector<handlers::RouteRow<GraphHandler>> routes() {
  return {
      {Route::GraphList, {"neural_api.list_graphs", "graph.list"}, &handle_graph_list},
      {Route::GraphGet, {"neural_api.get_graph", "graph.get", "graph.load"}, &handle_graph_get},
      {Route::GraphSave, {"neural_api.save_graph", "graph.save"}, &handle_graph_save},
      {Route::GraphVerify, {"graph.verify"}, &handle_graph_verify},
      // A rehearsal of a deployment reads graphs the way these handlers do.
      {Route::CompositionDeployShadow, {"composition.deploy.shadow"},
       &handle_composition_deploy_shadow},
      {Route::GraphExecute, {"neural_api.execute_graph", "graph.execute"}, &handle_graph_execute},
      {Route::GraphStatus, {"neural_api.get_execution_status", "graph.status"}, &handle_graph_status},
      {Route::CompositionDeploy, {"composition.deploy"}, &handle_graph_execute},
      {Route::GraphExecutePipeline,
       {"graph.execute_pipeline", "neural_api.execute_pipeline"},
       &handle_graph_execute_pipeline},
      {Route::GraphStartContinuous,
       {"graph.start_continuous", "neural_api.start_continuous"},
       &handle_graph_start_continuous},
      {Route::GraphSuggestOptimizations,
       {"graph.suggest_optimizations", "neural_api.suggest_optimizations"},
       &handle_graph_suggest_optimizations},
      {Route::GraphPauseContinuous,
       {"graph.pause_continuous", "neural_api.pause_continuous"},
       &handle_graph_pause_continuous},
      {Route::GraphResumeContinuous,
       {"graph.resume_continuous", "neural_api.resume_continuous"},
       &handle_graph_resume_continuous},
      {Route::GraphStopContinuous,
       {"graph.stop_continuous", "neural_api.stop_continuous"},
       &handle_graph_stop_continuous},
      {Route::GraphTickStatus, {"graph.tick_status"}, &handle_graph_tick_status},
  };
}

}  // namespace halvex::graph_handlers
