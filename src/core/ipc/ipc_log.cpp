#include "core/ipc/ipc_log.hpp"

#include "base/logging.hpp"

namespace halvex::core::ipc {

std::shared_ptr<spdlog::logger> ipc_logger() { return base::module_logger("core::ipc"); }

}  // namespace halvex::core::ipc
