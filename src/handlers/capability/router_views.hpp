#pragma once

// What the router tells of itself: its composition patterns and the tier plans built from them,
// how often each method was called, one health sweep of its registrations, the weight store's
// health and the training rows recorded for routed calls. Each handler hands its params (ignored
// but by the tier plan) to the router and answers what it gives.

#include "base/error_chain.hpp"
#include "handlers/capability/capability_call.hpp"
#include "routing/neural_router/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace halvex::capability_handlers {

using RouterView = boost::asio::awaitable<base::Result<boost::json::value>>;

// "neural_api.composition_patterns": the listing of the patterns.
RouterView handle_composition_patterns(const CapabilityHandlers& handlers,
                                       boost::json::value params);
// "neural_api.composition_patterns_reload": the patterns read again, with their number.
RouterView handle_composition_patterns_reload(const CapabilityHandlers& handlers,
                                              boost::json::value params);
// "neural_api.plan_tier": the plan of the tier named by the text params.tier (tower when params
// holds no text "tier"; standalone for a text naming no tier, case mattering). The pattern table
// is read-locked only while the plan is collected. Never fails.
RouterView handle_plan_tier(const CapabilityHandlers& handlers, boost::json::value params);
// "neural_api.utilization": the calls per method.
RouterView handle_utilization(const CapabilityHandlers& handlers, boost::json::value params);
// "capability.prune": one health sweep, {"probed", "pruned"}.
RouterView handle_capability_prune(const CapabilityHandlers& handlers, boost::json::value params);
// The two readings below, as handlers.
RouterView handle_router_weight_health(const CapabilityHandlers& handlers,
                                       boost::json::value params);
RouterView handle_router_training_data(const CapabilityHandlers& handlers,
                                       boost::json::value params);

// "neural_api.weight_health": the weight store's records and summary, whether it is kept in a
// file, the learned selection's counts, the perceptron and the number of training rows. Never
// fails.
boost::json::value weight_health(const neural_router::NeuralRouter& router);

// "neural_api.training_data": the buffered rows of every loop, handed out once, oldest first.
// Past the reply's bound (core::ipc::reply_list_room) the rows are cut and marked
// (json::mark_cut); those left out stay buffered for the next call, "count" being the rows
// handed out.
boost::json::value training_data(neural_router::NeuralRouter& router);

}  // namespace halvex::capability_handlers
