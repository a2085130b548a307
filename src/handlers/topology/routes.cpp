/*
 * Binds the topology method names to their handlers in one table, each row holding the accepted
 * names, a description, the source path of the handler and its address.
 */
#include "handlers/topology/routes.hpp"

#include "handlers/topology/topology_handlers.hpp"

namespace halvex::topology_handlers {

// Names within a row are aliases that reach the same handler, so "list" and "topology.vantles"
// answer alike. The 10,000 in the first description restates the default of ConnectionBound::rows,
// which handle_topology_get uses, so the two must change together.
std::vector<handlers::RouteRow<TopologyHandlers>> routes() {
  return {
      {{"neural_api.get_topology", "topology.get"},
       "Returns the known vantles and the connections between them, the first 10,000 at most.",
       "handlers/topology/reports.cpp",
       &handle_topology_get},
      {{"neural_api.get_vantles", "topology.vantles", "vantle.list", "list"},
       "Lists the known vantles with the family id and their count.",
       "handlers/topology/reports.cpp",
       &handle_topology_vantles},
      {{"neural_api.get_proprioception", "topology.proprioception"},
       "Returns the gate's view of itself: domains, abilities, sockets, health, confidence.",
       "handlers/topology/reports.cpp",
       &handle_topology_proprioception},
      {{"neural_api.get_metrics", "topology.metrics"},
       "Returns host CPU and memory figures and the gate's vantle and graph counts.",
       "handlers/topology/reports.cpp",
       &handle_topology_metrics},
      {{"topology.rescan"},
       "Runs socket discovery again and registers the capabilities it finds.",
       "handlers/topology/reports.cpp",
       &handle_topology_rescan},
  };
}

}  // namespace halvex::topology_handlers
