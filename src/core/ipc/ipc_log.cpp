#include "core/ipc/ipc_log.hpp"

#include <spdlog/spdlog.h>

namespace halvex::core::ipc {
namespace {

constexpr const char* kLoggerName = "core::ipc";

}  // namespace

std::shared_ptr<spdlog::logger> ipc_logger() {
  if (auto existing = spdlog::get(kLoggerName)) return existing;
  auto fallback = spdlog::default_logger();
  auto created = fallback ? std::make_shared<spdlog::logger>(kLoggerName, fallback->sinks().begin(),
                                                             fallback->sinks().end())
                          : std::make_shared<spdlog::logger>(kLoggerName);
  try {
    spdlog::initialize_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
    if (auto existing = spdlog::get(kLoggerName)) return existing;
  }
  return created;
}

}  // namespace halvex::core::ipc
