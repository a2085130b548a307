#include "servers/neural_api_server/dispatch/server_routes.hpp"

#include "core/method_gate/gate.hpp"
#include "handlers/capability/capability_call.hpp"
#include "handlers/capability/capability_mcp.hpp"
#include "handlers/capability/listing.hpp"
#include "handlers/capability/queries.hpp"
#include "handlers/capability/registration.hpp"
#include "handlers/capability/route_explain.hpp"
#include "handlers/capability/translation_queries.hpp"
#include "handlers/system/compute_inventory.hpp"
#include "routing/learned_routing/enrichment.hpp"
#include "routing/learned_routing/training.hpp"
#include "routing/learned_routing/weight_health.hpp"
#include "routing/neural_router/composition.hpp"
#include "routing/neural_router/registry_persistence.hpp"
#include "routing/neural_router/routing_metrics.hpp"
#include "servers/neural_api_server/connection/zrqn_negotiate.hpp"
#include "servers/neural_api_server/dispatch/envelope.hpp"
#include "servers/neural_api_server/dispatch/inline_handlers.hpp"
#include "servers/neural_api_server/dispatch/proxy.hpp"
#include "servers/neural_api_server/dispatch/route_shims.hpp"
#include "servers/neural_api_server/dispatch/status_methods.hpp"

#include <boost/json/object.hpp>

#include <string>
#include <utility>

namespace halvex::neural_api_server {

namespace json = boost::json;

std::uint8_t route_for_method(std::string_view method) { return lookup_method_route(method); }

namespace {

// The answer of a route whose handler family this server does not carry yet. It is an error, so
// that no client mistakes it for a result.
DispatchOutcome method_not_available(RouteRequest& request) {
  return DispatchError{-32601, "Method not available: " + request.method, std::move(request.id)};
}

// "neural_api.weight_health": every figure is read under its own lock, one lock at a time.
json::value weight_health(const neural_router::NeuralRouter& router) {
  learned_routing::WeightHealthReading reading;
  router.routing_weights.read([&](const learned_routing::RoutingWeightStore& store) {
    reading.records = learned_routing::snapshot_routing_weights(store);
    reading.summary = learned_routing::summarize_routing_weights(store.weights());
    reading.persistent = store.has_file();
  });
  reading.shadow = {router.learned_selection_count.load(), router.learned_override_count.load()};
  if (router.perceptron) {
    reading.perceptron = learned_routing::PerceptronReading::of(*router.perceptron);
  }
  reading.training_rows = router.training_rows.read(
      [](const learned_routing::TrainingBuffer& buffer) { return buffer.size(); });
  return learned_routing::weight_health_report(reading);
}

// "neural_api.training_data": hands out the buffered rows once.
json::value training_data(neural_router::NeuralRouter& router) {
  return router.training_rows.write([](learned_routing::TrainingBuffer& buffer) {
    return learned_routing::handle_training_data(buffer);
  });
}

// Route 48: the caller's authorization is copied into the params, then the call runs.
boost::asio::awaitable<DispatchOutcome> capability_call(ServerHandle server, RouteRequest request) {
  auto verifier = server->security_provider_socket;
  auto params = request.params;
  auto caller = request.caller;
  auto enriched = co_await learned_routing::enrich_capability_call(
      std::move(verifier), std::move(params), std::move(caller));
  auto outcome = co_await capability_handlers::handle_capability_call(server->capability_handlers,
                                                                      std::move(enriched));
  co_return capability_call_reply(std::move(outcome), std::move(request.id));
}

// Route 67: the name is split at its first "." and runs as that capability call, exactly as a
// "domain.operation" name the table does not hold, without the fallback's log line.
boost::asio::awaitable<DispatchOutcome> forwarded_capability(ServerHandle server,
                                                             RouteRequest request) {
  const auto dot = request.method.find('.');
  if (dot == std::string::npos) {
    co_return MethodNotFound{std::move(request.method), std::move(request.id)};
  }
  std::string domain = request.method.substr(0, dot);
  std::string operation = request.method.substr(dot + 1);
  co_return co_await semantic_capability_call(std::move(server), std::move(domain),
                                              std::move(operation), std::move(request), false);
}

// A capability handler: it sees the server only through the capability handlers' state.
using CapabilityHandler = boost::asio::awaitable<base::Result<json::value>> (*)(
    const capability_handlers::CapabilityHandlers&, json::value);

boost::asio::awaitable<DispatchOutcome> capability_route(ServerHandle server, RouteRequest request,
                                                         CapabilityHandler handler) {
  json::value params = request.params ? std::move(*request.params) : json::value(nullptr);
  auto answer = co_await handler(server->capability_handlers, std::move(params));
  co_return handler_reply(std::move(answer), std::move(request.id));
}

// The capability handler of a route, or none.
CapabilityHandler capability_handler_of(std::uint8_t route) {
  namespace ch = capability_handlers;
  switch (route) {
    case 38:
      return &ch::handle_gate_register;
    case 39:
      return &ch::handle_gate_list;
    case 40:
      return &ch::handle_route_register;
    case 41:
      return &ch::handle_capability_register;
    case 42:
      return &ch::handle_capability_discover;
    case 43:
      return &ch::handle_capability_list;
    case 44:
      return &ch::handle_capability_providers;
    case 45:
      return &ch::handle_capability_route;
    case 46:
      return &ch::handle_capability_resolve;
    case 47:
      return &ch::handle_capability_metrics;
    case 49:
      return &ch::handle_discover_translations;
    case 50:
      return &ch::handle_list_translations;
    case 51:
      return &ch::handle_routing_weights;
    case 52:
      return &ch::handle_route_explain;
    case 57:
      return &ch::handle_mcp_tools_list;
    case 92:
      return &ch::handle_method_register;
    default:
      return nullptr;
  }
}

}  // namespace

boost::asio::awaitable<DispatchOutcome> run_route(ServerHandle server, std::uint8_t route,
                                                  RouteRequest request) {
  auto& router = *server->router;
  if (const CapabilityHandler handler = capability_handler_of(route)) {
    co_return co_await capability_route(std::move(server), std::move(request), handler);
  }
  switch (route) {
    case 48:
      co_return co_await capability_call(std::move(server), std::move(request));
    case 53: {
      auto patterns = co_await neural_router::composition_patterns(router);
      co_return success_response(std::move(patterns), std::move(request.id));
    }
    case 54: {
      auto reloaded = co_await neural_router::composition_patterns_reload_result(router);
      co_return success_response(std::move(reloaded), std::move(request.id));
    }
    case 55: {
      auto handle = server;
      auto params = request.params;
      auto plan = co_await handle_plan_tier(std::move(handle), std::move(params));
      co_return handler_reply(std::move(plan), std::move(request.id));
    }
    case 56: {
      auto report = co_await neural_router::utilization(router);
      co_return success_response(std::move(report), std::move(request.id));
    }
    case 59: {
      auto handle = server;
      auto params = request.params;
      auto answer = co_await handle_proxy_http(std::move(handle), std::move(params));
      co_return handler_reply(std::move(answer), std::move(request.id));
    }
    case 67:
      co_return co_await forwarded_capability(std::move(server), std::move(request));
    case 68: {
      auto handle = server;
      auto health = co_await handle_health_check(std::move(handle));
      co_return handler_reply(std::move(health), std::move(request.id));
    }
    case 69:
      co_return success_response(handle_health_liveness(server->started_at), std::move(request.id));
    case 70: {
      auto handle = server;
      auto readiness = co_await handle_health_readiness(std::move(handle));
      co_return handler_reply(std::move(readiness), std::move(request.id));
    }
    case 71:
      co_return success_response(handle_zrqn_escalate(*server), std::move(request.id));
    case 72: {
      auto handle = server;
      auto status = co_await handle_zrqn_status(std::move(handle));
      co_return handler_reply(std::move(status), std::move(request.id));
    }
    case 73: {
      const json::value params = request.params ? *request.params : json::value(json::object());
      co_return handler_reply(handle_zrqn_negotiate(server->zrqn_sessions, params),
                              std::move(request.id));
    }
    case 78:
      co_return success_response(
          core::method_gate::handle_auth_check(server->gate_mode, request.caller),
          std::move(request.id));
    case 79:
      co_return success_response(core::method_gate::handle_auth_mode(server->gate_mode),
                                 std::move(request.id));
    case 80:
      co_return success_response(core::method_gate::handle_auth_peer_info(request.caller),
                                 std::move(request.id));
    case 97:
      co_return handler_reply(weight_health(router), std::move(request.id));
    case 98:
      co_return handler_reply(training_data(router), std::move(request.id));
    case 100:
      co_return success_response(handle_spore_instantiate(request.params), std::move(request.id));
    case 102: {
      // The missing spore id is this route's own refusal; the emission itself needs the signal
      // dispatch.
      auto built = emit_spore_params(request.params, server->family_id);
      if (!built) co_return handler_reply(std::move(built), std::move(request.id));
      co_return method_not_available(request);
    }
    case 104: {
      auto counts = co_await neural_router::handle_capability_prune(router);
      co_return success_response(json::value(std::move(counts)), std::move(request.id));
    }
    case 106:
      co_return handler_reply(system::handle_system_compute(), std::move(request.id));

    // Routes whose handler family this server does not carry yet, by operation:
    case 0:    // handle_graph_list
    case 1:    // handle_graph_get
    case 2:    // handle_graph_save
    case 3:    // handle_graph_execute
    case 4:    // handle_graph_status
    case 5:    // handle_graph_execute_pipeline
    case 6:    // handle_graph_start_continuous
    case 7:    // handle_graph_pause_continuous
    case 8:    // handle_graph_resume_continuous
    case 9:    // handle_graph_stop_continuous
    case 10:   // handle_graph_suggest_optimizations
    case 11:   // handle_topology_get
    case 12:   // handle_topology_vantles
    case 13:   // handle_topology_proprioception
    case 14:   // handle_topology_metrics
    case 15:   // handle_topology_rescan
    case 16:   // handle_niche_list
    case 17:   // handle_niche_deploy
    case 18:   // handle_lifecycle_status
    case 19:   // handle_lifecycle_get
    case 20:   // handle_lifecycle_register
    case 21:   // handle_lifecycle_resurrect
    case 22:   // handle_lifecycle_apoptosis
    case 23:   // handle_lifecycle_shutdown_all
    case 24:   // handle_lifecycle_composition
    case 25:   // handle_composition_health
    case 26:   // handle_nest_health
    case 27:   // handle_nest_capabilities
    case 28:   // handle_protocol_status
    case 29:   // handle_protocol_escalate
    case 30:   // handle_protocol_fallback
    case 31:   // handle_protocol_metrics
    case 32:   // handle_protocol_register_vantle
    case 33:   // handle_protocol_register_connection
    case 34:   // handle_protocol_record_request
    case 35:   // handle_protocol_start_monitoring
    case 36:   // handle_protocol_stop_monitoring
    case 37:   // handle_graph_protocol_map
    case 58:   // handle_agent
    case 60:   // handle_inference_schedule
    case 61:   // handle_inference_gates
    case 62:   // handle_inference_register_provider
    case 63:   // handle_inference_providers
    case 64:   // handle_inference_complete
    case 65:   // handle_inference_embed
    case 66:   // handle_inference_models
    case 74:   // handle_graph_tick_status
    case 75:   // handle_graph_verify
    case 76:   // handle_executor_list
    case 77:   // handle_executor_status
    case 81:   // handle_composition_reload
    case 82:   // handle_composition_status
    case 83:   // handle_composition_start, then handle_graph_execute
    case 84:   // handle_composition_orchestrate
    case 85:   // handle_composition_boot_order
    case 86:   // handle_deploy_result
    case 87:   // handle_graph_execute ("composition.deploy")
    case 88:   // handle_composition_deploy_shadow
    case 89:   // handle_composition_self_test
    case 90:   // handle_composition_test_swap
    case 91:   // handle_spring_status
    case 93:   // route_signal_dispatch -> handle_signal_dispatch
    case 94:   // handle_signal_list
    case 95:   // handle_signal_schema
    case 96:   // route_vantle_announce -> handle_vantle_announce
    case 99:   // handle_identity_get
    case 101:  // dispatch_nest_signal "ingest_spore" -> handle_signal_dispatch
    case 103:  // handle_manifest_gate_profile
    case 105:  // handle_cleanup_sockets
    case 107:  // handle_system_load
      co_return method_not_available(request);
    default:
      co_return MethodNotFound{std::move(request.method), std::move(request.id)};
  }
}

}  // namespace halvex::neural_api_server
