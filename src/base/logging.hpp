#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace halvex::base {

// The logger of one module, named after its module path ("core::ipc", "types::system_paths"):
// the one registered under that name, else a new one on the default logger's sinks and level,
// registered so that later calls and the process's log filter find it. Each thread remembers the
// loggers it has asked for, so a repeated call takes neither the registry's lock nor an
// allocation; replace_module_logger and drop_module_logger make every thread ask again.
std::shared_ptr<spdlog::logger> module_logger(std::string_view name);

// Registers `logger` under its name in place of any logger of that name: module_logger returns it
// from now on, on every thread (a test captures a module's lines this way).
void replace_module_logger(std::shared_ptr<spdlog::logger> logger);

// Removes the logger of `name` from the registry; the next module_logger call makes a new one.
void drop_module_logger(std::string_view name);

// Waits until every log line queued so far has been written. Output that must come after the
// lines logged before it (a report on standard output) calls this first.
void flush_log_lines();

}  // namespace halvex::base
