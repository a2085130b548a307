#include "base/logging.hpp"

#include <spdlog/spdlog.h>

#include <string>

namespace halvex::base {

std::shared_ptr<spdlog::logger> module_logger(std::string_view name) {
  const std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  auto fallback = spdlog::default_logger();
  auto created = fallback ? fallback->clone(key) : std::make_shared<spdlog::logger>(key);
  try {
    spdlog::initialize_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first; use that one.
    if (auto existing = spdlog::get(key)) return existing;
  }
  return created;
}

}  // namespace halvex::base
