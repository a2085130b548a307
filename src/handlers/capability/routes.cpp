#include "handlers/capability/routes.hpp"

#include "handlers/capability/capability_mcp.hpp"
#include "handlers/capability/listing.hpp"
#include "handlers/capability/queries.hpp"
#include "handlers/capability/registration.hpp"
#include "handlers/capability/route_explain.hpp"
#include "handlers/capability/translation_queries.hpp"

namespace halvex::capability_handlers {

using handlers::Route;

std::vector<handlers::RouteRow<CapabilityHandlers>> routes() {
  return {
      {Route::GateRegister, {"gate.register"}, &handle_gate_register},
      {Route::GateList, {"gate.list"}, &handle_gate_list},
      {Route::RouteRegister, {"route.register"}, &handle_route_register},
      {Route::CapabilityRegister, {"capability.register"}, &handle_capability_register},
      {Route::CapabilityDiscover,
       {"capability.discover", "neural_api.discover_capability", "discovery.find_by_capability"},
       &handle_capability_discover},
      {Route::CapabilityList, {"capability.list", "capabilities.list"}, &handle_capability_list},
      {Route::CapabilityProviders, {"capability.providers"}, &handle_capability_providers},
      {Route::CapabilityRoute,
       {"capability.route", "neural_api.route_to_vantle"},
       &handle_capability_route},
      {Route::CapabilityResolve, {"capability.resolve", "ipc.resolve"}, &handle_capability_resolve},
      {Route::CapabilityMetrics,
       {"capability.metrics", "neural_api.get_routing_metrics"},
       &handle_capability_metrics},
      {Route::DiscoverTranslations,
       {"capability.discover_translations", "capability.discover_translation"},
       &handle_discover_translations},
      {Route::ListTranslations, {"capability.list_translations"}, &handle_list_translations},
      {Route::RoutingWeights, {"neural_api.routing_weights"}, &handle_routing_weights},
      {Route::RouteExplain, {"neural_api.route_explain"}, &handle_route_explain},
      {Route::McpToolsList, {"mcp.tools.list", "mcp.tools_list"}, &handle_mcp_tools_list},
      {Route::MethodRegister, {"method.register"}, &handle_method_register},
  };
}

}  // namespace halvex::capability_handlers
