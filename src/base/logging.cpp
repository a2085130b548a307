#include "base/logging.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

namespace halvex::base {
namespace {

// Counts the changes made to the registry through this module; a thread's remembered loggers
// are valid while the count they were taken at is the current one.
std::atomic<std::uint64_t> registry_changes{0};

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

struct RememberedLoggers {
  std::uint64_t changes = 0;
  // Keyed by the name's text, found by a string_view without building a string.
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>, NameHash, std::equal_to<>>
      loggers;
};

std::shared_ptr<spdlog::logger> registered_logger(const std::string& key) {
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

}  // namespace

std::shared_ptr<spdlog::logger> module_logger(std::string_view name) {
  thread_local RememberedLoggers remembered;
  const std::uint64_t changes = registry_changes.load(std::memory_order_acquire);
  if (remembered.changes != changes) {
    remembered.loggers.clear();
    remembered.changes = changes;
  }
  if (const auto found = remembered.loggers.find(name); found != remembered.loggers.end()) {
    return found->second;
  }
  std::string key(name);
  auto logger = registered_logger(key);
  remembered.loggers.emplace(std::move(key), logger);
  return logger;
}

void replace_module_logger(std::shared_ptr<spdlog::logger> logger) {
  spdlog::drop(logger->name());
  spdlog::register_logger(std::move(logger));
  registry_changes.fetch_add(1, std::memory_order_acq_rel);
}

void drop_module_logger(std::string_view name) {
  spdlog::drop(std::string(name));
  registry_changes.fetch_add(1, std::memory_order_acq_rel);
}

void flush_log_lines() {
  if (auto* logger = spdlog::default_logger_raw()) logger->flush();
}

}  // namespace halvex::base
