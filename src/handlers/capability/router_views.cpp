#include "handlers/capability/router_views.hpp"

#include "routing/learned_routing/training.hpp"
#include "routing/learned_routing/weight_health.hpp"

namespace halvex::capability_handlers {

namespace json = boost::json;

// "neural_api.weight_health": every figure is read under its own lock, one lock at a time.
json::value weight_health(const neural_router::NeuralRouter& router) {
  learned_routing::WeightHealthReading reading;
  router.with_routing_weights([&](const learned_routing::RoutingWeightStore& store) {
    reading.records = learned_routing::snapshot_routing_weights(store);
    reading.summary = learned_routing::summarize_routing_weights(store.weights());
    reading.persistent = store.has_file();
  });
  reading.shadow = {router.learned_selection_count(), router.learned_override_count()};
  if (router.perceptron()) {
    reading.perceptron = learned_routing::PerceptronReading::of(*router.perceptron());
  }
  reading.training_rows = router.training_row_count();
  return learned_routing::weight_health_report(reading);
}

// "neural_api.training_data": hands out the buffered rows of every loop once.
json::value training_data(neural_router::NeuralRouter& router) {
  return learned_routing::training_data_result(router.take_training_rows());
}

}  // namespace halvex::capability_handlers
