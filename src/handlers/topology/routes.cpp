#include "handlers/topology/routes.hpp"

namespace halvex::topology_handlers {

using handlers::Route;

std::vector<handlers::PendingRow> routes() {
  return {
      {Route::TopologyGet, {"neural_api.get_topology", "topology.get"}},
      {Route::TopologyVantles,
       {"neural_api.get_vantles", "topology.vantles", "vantle.list", "list"}},
      {Route::TopologyProprioception, {"neural_api.get_proprioception", "topology.proprioception"}},
      {Route::TopologyMetrics, {"neural_api.get_metrics", "topology.metrics"}},
      {Route::TopologyRescan, {"topology.rescan"}},
  };
}

}  // namespace halvex::topology_handlers
