/*
 * Reads the family id and the insecure switch from the environment and derives the start-up
 * posture from them. The guard and the log line both go through configured_family_id and
 * insecure_requested, so they judge by the same rules. Nothing is cached here.
 */
#include "cli/security_posture.hpp"

#include "types/env_settings.hpp"
#include "types/logging.hpp"

#include <spdlog/spdlog.h>

namespace halvex::cli {
namespace {

constexpr std::string_view kLogTarget = "halvex_core::zrqn_client::config";

// FAMILY_ID when present, else HALVEX_FAMILY_ID.
std::optional<std::string> family_id_variable() {
  // Tests presence, not content: an empty FAMILY_ID hides a filled HALVEX_FAMILY_ID, and
  // configured_family_id then reports none.
  if (auto value = types::env_text("FAMILY_ID")) return value;
  return types::env_text("HALVEX_FAMILY_ID");
}

}  // namespace

std::optional<std::string> configured_family_id() {
  auto value = family_id_variable();
  if (!value || value->empty() || *value == "default") return std::nullopt;
  return value;
}

bool insecure_requested() {
  const auto value = types::env_text("HALVEX_INSECURE");
  return value && (*value == "true" || *value == "1");
}

types::Result<void> check_insecure_guard() {
  if (configured_family_id() && insecure_requested()) {
    return types::ErrorChain::because(std::string(kInsecureGuardMessage));
  }
  return {};
}

void log_zrqn_posture() {
  auto log = types::module_logger(kLogTarget);
  // The family id is tested first, so with both set this reports production; refusing that pair is
  // left to check_insecure_guard.
  if (const auto family_id = configured_family_id()) {
    log->info(
        "Secure Socket Architecture: ZRQN authentication required for all vantle connections "
        "family_id={} mode=production",
        *family_id);
  } else if (insecure_requested()) {
    log->warn("INSECURE MODE — no ZRQN authentication. Development only.");
  } else {
    log->info("No FAMILY_ID set — running in development/standalone mode mode=standalone");
  }
}

}  // namespace halvex::cli
