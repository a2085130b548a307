#include "core/ipc/ipc_log.hpp"

#include "types/logging.hpp"

namespace halvex::core::ipc {

std::shared_ptr<spdlog::logger> ipc_logger() { return types::module_logger("core::ipc"); }

}  // namespace halvex::core::ipc
