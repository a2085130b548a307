/*
 * Builds the table that ties method names to the functions answering them. Each row joins one or
 * more names, a description, the path of the source that holds the handler, and the handler's
 * address. Nothing is called or registered here: the caller receives a new vector and passes the
 * CapabilityHandlers when it invokes a row. The checks on params are not in the table either,
 * since each handler makes its own.
 */
#include "handlers/capability/routes.hpp"

#include "handlers/capability/capability_mcp.hpp"
#include "handlers/capability/listing.hpp"
#include "handlers/capability/queries.hpp"
#include "handlers/capability/registration.hpp"
#include "handlers/capability/route_explain.hpp"
#include "handlers/capability/translation_queries.hpp"

namespace halvex::capability_handlers {

// Names in one row are aliases that reach the same handler with nothing to tell it which was used:
// "capability.discover", "neural_api.discover_capability" and "discovery.find_by_capability" all
// run handle_capability_discover. The 16 rows carry 24 names in this way. A new handler must have
// the signature the others share, taking the CapabilityHandlers by const reference and the params
// by value and returning an awaitable result, or its address will not fit the row. The source path
// is plain text that the compiler cannot check, so it has to be changed by hand when a handler
// moves to another file.
std::vector<handlers::RouteRow<CapabilityHandlers>> routes() {
  return {
      {{"gate.register"},
       "Registers a remote gate and its endpoint.",
       "handlers/capability/registration.cpp",
       &handle_gate_register},
      {{"gate.list"},
       "Lists the registered remote gates.",
       "handlers/capability/registration.cpp",
       &handle_gate_list},
      {{"route.register"},
       "Registers a vantle's endpoint as provider of a list of capabilities.",
       "handlers/capability/registration.cpp",
       &handle_route_register},
      {{"capability.register"},
       "Registers a vantle's socket as provider of one capability, with optional mappings.",
       "handlers/capability/registration.cpp",
       &handle_capability_register},
      {{"capability.discover", "neural_api.discover_capability", "discovery.find_by_capability"},
       "Finds the providers of a capability or domain.",
       "handlers/capability/queries.cpp",
       &handle_capability_discover},
      {{"capability.list", "capabilities.list"},
       "Lists every registered capability by domain, with providers and locality.",
       "handlers/capability/listing.cpp",
       &handle_capability_list},
      {{"capability.providers"},
       "Lists the providers of one capability.",
       "handlers/capability/listing.cpp",
       &handle_capability_providers},
      {{"capability.route", "neural_api.route_to_vantle"},
       "Forwards a method call to the provider chosen for a capability.",
       "handlers/capability/queries.cpp",
       &handle_capability_route},
      {{"capability.resolve", "ipc.resolve"},
       "Resolves a capability or domain to one provider, asking the mesh if none is known.",
       "handlers/capability/queries.cpp",
       &handle_capability_resolve},
      {{"capability.metrics", "neural_api.get_routing_metrics"},
       "Returns the routing metrics per capability and the total number of requests.",
       "handlers/capability/queries.cpp",
       &handle_capability_metrics},
      {{"capability.discover_translations", "capability.discover_translation"},
       "Lists the method translations of one capability.",
       "handlers/capability/translation_queries.cpp",
       &handle_discover_translations},
      {{"capability.list_translations"},
       "Lists every method translation.",
       "handlers/capability/translation_queries.cpp",
       &handle_list_translations},
      {{"neural_api.routing_weights"},
       "Returns the learned routing weights and a summary.",
       "handlers/capability/route_explain.cpp",
       &handle_routing_weights},
      {{"neural_api.route_explain"},
       "Explains how a capability call would be routed, without calling any provider.",
       "handlers/capability/route_explain.cpp",
       &handle_route_explain},
      {{"mcp.tools.list", "mcp.tools_list"},
       "Describes every registered method as an MCP tool.",
       "handlers/capability/capability_mcp.cpp",
       &handle_mcp_tools_list},
      {{"method.register"},
       "Registers a vantle's endpoint as provider of the domains of its methods.",
       "handlers/capability/registration.cpp",
       &handle_method_register},
  };
}

}  // namespace halvex::capability_handlers
