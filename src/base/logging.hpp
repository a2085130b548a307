#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace halvex::base {

// The logger of one module, named after its module path ("core::ipc", "types::system_paths"):
// the one registered under that name, else a new one on the default logger's sinks and level,
// registered so that later calls and the process's log filter find it.
std::shared_ptr<spdlog::logger> module_logger(std::string_view name);

}  // namespace halvex::base
