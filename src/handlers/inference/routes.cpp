#include "handlers/inference/routes.hpp"

#include "handlers/inference/inference_handlers.hpp"

namespace halvex::inference_handlers {

using handlers::Route;

std::vector<handlers::RouteRow<InferenceHandler>> routes() {
  return {
      {Route::InferenceSchedule, {"inference.schedule"}, &handle_inference_schedule},
      {Route::InferenceGates, {"inference.gates"}, &handle_inference_gates},
      {Route::InferenceRegisterProvider,
       {"inference.register_provider"},
       &handle_inference_register_provider},
      {Route::InferenceProviders, {"inference.providers"}, &handle_inference_providers},
      {Route::InferenceComplete, {"inference.complete"}, &handle_inference_complete},
      {Route::InferenceEmbed, {"inference.embed"}, &handle_inference_embed},
      {Route::InferenceModels, {"inference.models"}, &handle_inference_models},
  };
}

}  // namespace halvex::inference_handlers
