#pragma once

#include <spdlog/logger.h>

#include <memory>

namespace halvex::core::ipc {

// The logger of the IPC calls and the connection pool, "core::ipc". Looked up on every use so
// that a logger registered later (by the entry, or by a test) takes effect.
std::shared_ptr<spdlog::logger> ipc_logger();

}  // namespace halvex::core::ipc
