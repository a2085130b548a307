#pragma once

// The loggers that more than one of the server's start-up and lifecycle files report under.

#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <spdlog/logger.h>

#include <memory>

namespace halvex::neural_api_server {

inline std::shared_ptr<spdlog::logger> discovery_init_logger() {
  return base::module_logger(base::log_targets::kNeuralApiServerDiscoveryInit);
}

inline std::shared_ptr<spdlog::logger> lifecycle_logger() {
  return base::module_logger(base::log_targets::kNeuralApiServerServerLifecycle);
}

}  // namespace halvex::neural_api_server
