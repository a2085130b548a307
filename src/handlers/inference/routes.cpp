/*
 * Ties each inference method name to the coroutine that answers it, along with a description and
 * the path of the source defining it. The included header supplies the full InferenceHandler, only
 * forward-declared in routes.hpp, and the functions whose addresses the rows take.
 */
#include "handlers/inference/routes.hpp"

#include "handlers/inference/inference_handlers.hpp"

namespace halvex::inference_handlers {

// The handlers share one signature, so they fit one row type. When a handler moves to another
// source, the path in its row has to be changed by hand.
std::vector<handlers::RouteRow<InferenceHandler>> routes() {
  return {
      {{"inference.schedule"},
       "Sends a prompt to the gate that fits its model, falling back to this gate.",
       "handlers/inference/schedule.cpp",
       &handle_inference_schedule},
      {{"inference.gates"},
       "Lists the gates able to run inference, with their GPUs and memory.",
       "handlers/inference/gates.cpp",
       &handle_inference_gates},
      {{"inference.register_provider"},
       "Registers an inference provider.",
       "handlers/inference/providers.cpp",
       &handle_inference_register_provider},
      {{"inference.providers"},
       "Lists the registered inference providers.",
       "handlers/inference/providers.cpp",
       &handle_inference_providers},
      {{"inference.complete"},
       "Forwards a completion request to the inference provider.",
       "handlers/inference/providers.cpp",
       &handle_inference_complete},
      {{"inference.embed"},
       "Forwards an embedding request to the inference provider.",
       "handlers/inference/providers.cpp",
       &handle_inference_embed},
      {{"inference.models"},
       "Asks the inference provider for its models.",
       "handlers/inference/providers.cpp",
       &handle_inference_models},
  };
}

}  // namespace halvex::inference_handlers
