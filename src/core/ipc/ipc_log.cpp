/*
 * Hands out the logger base::module_logger finds for kCoreIpc, keeping no static copy.
 */
#include "core/ipc/internal/ipc_log.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"

namespace halvex::core::ipc {

std::shared_ptr<spdlog::logger> ipc_logger() {
  return base::module_logger(base::log_targets::kCoreIpc);
}

}  // namespace halvex::core::ipc
