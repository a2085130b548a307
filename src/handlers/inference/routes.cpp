#include "handlers/inference/routes.hpp"

namespace halvex::inference_handlers {

using handlers::Route;

std::vector<handlers::PendingRow> routes() {
  return {
      {Route::InferenceSchedule, {"inference.schedule"}},
      {Route::InferenceGates, {"inference.gates"}},
      {Route::InferenceRegisterProvider, {"inference.register_provider"}},
      {Route::InferenceProviders, {"inference.providers"}},
      {Route::InferenceComplete, {"inference.complete"}},
      {Route::InferenceEmbed, {"inference.embed"}},
      {Route::InferenceModels, {"inference.models"}},
  };
}

}  // namespace halvex::inference_handlers
