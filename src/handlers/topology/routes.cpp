#include "handlers/topology/routes.hpp"

#include "handlers/topology/topology_handlers.hpp"

namespace halvex::topology_handlers {

using handlers::Route;

std::vector<handlers::RouteRow<TopologyHandlers>> routes() {
  return {
      {Route::TopologyGet, {"neural_api.get_topology", "topology.get"}, &handle_topology_get},
      {Route::TopologyVantles,
       {"neural_api.get_vantles", "topology.vantles", "vantle.list", "list"},
       &handle_topology_vantles},
      {Route::TopologyProprioception,
       {"neural_api.get_proprioception", "topology.proprioception"},
       &handle_topology_proprioception},
      {Route::TopologyMetrics,
       {"neural_api.get_metrics", "topology.metrics"},
       &handle_topology_metrics},
      {Route::TopologyRescan, {"topology.rescan"}, &handle_topology_rescan},
  };
}

}  // namespace halvex::topology_handlers
