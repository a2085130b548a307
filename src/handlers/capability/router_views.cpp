/*
 * Reports on the router: weight health and training rows are assembled here by plain functions,
 * while the other handlers await a function of the neural router and pass on its result. Handing
 * out training rows is not a mere read. It empties the router's buffers, keeps what fits the reply
 * and pushes the rest back, so successive calls drain the rows.
 */
#include "handlers/capability/router_views.hpp"

#include "base/json/list_budget.hpp"
#include "core/ipc/reply_bound.hpp"
#include "routing/learned_routing/training.hpp"
#include "routing/learned_routing/weight_health.hpp"
#include "routing/neural_router/composition.hpp"
#include "routing/neural_router/registry_persistence.hpp"
#include "routing/neural_router/routing_metrics.hpp"

#include <utility>
#include <vector>

namespace halvex::capability_handlers {

namespace bj = boost::json;

// "neural_api.weight_health": every figure is read under its own lock, one lock at a time.
bj::value weight_health(const neural_router::NeuralRouter& router) {
  // Records, summary and persistence come from one read and so agree with each other; the figures
  // read after it may be newer.
  learned_routing::WeightHealthReading reading;
  router.with_routing_weights([&](const learned_routing::RoutingWeightStore& store) {
    reading.records = learned_routing::snapshot_routing_weights(store);
    reading.summary = learned_routing::summarize_routing_weights(store.weights());
    reading.persistent = store.has_file();
  });
  reading.shadow = {router.learned_selection_count(), router.learned_override_count()};
  // The perceptron is optional; without one its reading stays unset.
  if (router.perceptron()) {
    reading.perceptron = learned_routing::PerceptronReading::of(*router.perceptron());
  }
  reading.training_rows = router.training_row_count();
  return learned_routing::weight_health_report(reading, core::ipc::reply_list_room());
}

// "neural_api.training_data": hands out the buffered rows of every loop once. The rows that do
// not fit the reply (the newest ones) go back into this loop's buffer, for the next call.
bj::value training_data(neural_router::NeuralRouter& router) {
  // From here on the rows exist only in this vector, so those that do not reach the reply must be
  // pushed back below or they are lost.
  std::vector<learned_routing::TrainingSample> rows = router.take_training_rows();
  json::ListBudget budget(core::ipc::reply_list_room());
  json::ListCut cut(budget);
  bj::array written;
  std::size_t kept = 0;
  for (const auto& row : rows) {
    // Each row is written as a list of one, so that its size can be tested before the next is
    // written. The row itself is only read, which leaves a refused one whole for the buffer.
    bj::value text = std::move(learned_routing::TrainingSample::to_json_value({&row, 1}).front());
    // Stopping at the first refusal, rather than trying smaller rows, keeps the rows handed out an
    // unbroken run from the front.
    if (!cut.keep(text)) break;
    written.push_back(std::move(text));
    ++kept;
  }
  // Adds only the rows the cut has not counted yet: with 10 rows, 7 kept and 1 already counted, 10
  // - 7 - 1 = 2.
  cut.leave_out(rows.size() - kept - cut.omitted());
  if (kept < rows.size()) {
    router.update_training_rows([&](learned_routing::TrainingBuffer& buffer) {
      for (std::size_t i = kept; i < rows.size(); ++i) buffer.push(std::move(rows[i]));
    });
  }
  // Built from no rows for the sake of its other members; "count" and "rows" are then replaced.
  bj::object result = learned_routing::training_data_result({});
  result["count"] = static_cast<std::uint64_t>(kept);
  result["rows"] = std::move(written);
  json::mark_cut(result, "rows", cut.omitted());
  return result;
}

RouterView handle_composition_patterns(const CapabilityHandlers& handlers, bj::value) {
  co_return co_await neural_router::composition_patterns(*handlers.routing.router);
}

RouterView handle_composition_patterns_reload(const CapabilityHandlers& handlers, bj::value) {
  co_return co_await neural_router::composition_patterns_reload_result(*handlers.routing.router);
}

RouterView handle_plan_tier(const CapabilityHandlers& handlers, bj::value params) {
  // Points into the coroutine's own params, so it stays valid while the plan is awaited.
  const bj::value* given = params.is_null() ? nullptr : &params;
  co_return co_await neural_router::plan_tier_result(*handlers.routing.router, given);
}

RouterView handle_utilization(const CapabilityHandlers& handlers, bj::value) {
  co_return bj::value(co_await neural_router::utilization(*handlers.routing.router));
}

RouterView handle_capability_prune(const CapabilityHandlers& handlers, bj::value) {
  auto counts = co_await neural_router::handle_capability_prune(*handlers.routing.router);
  co_return bj::value(std::move(counts));
}

RouterView handle_router_weight_health(const CapabilityHandlers& handlers, bj::value) {
  co_return weight_health(*handlers.routing.router);
}

RouterView handle_router_training_data(const CapabilityHandlers& handlers, bj::value) {
  co_return training_data(*handlers.routing.router);
}

}  // namespace halvex::capability_handlers
