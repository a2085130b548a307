#include "servers/api/dark_forest_gate.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"

namespace halvex::api {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kApiDarkForestGate);
}

}  // namespace

bool is_gate_exempt(std::string_view path) {
  for (std::string_view exempt : kGateExemptPaths) {
    if (path == exempt) return true;
    if (path.size() > exempt.size() && path.starts_with(exempt) && path[exempt.size()] == '/') {
      return true;
    }
  }
  return false;
}

boost::asio::awaitable<std::optional<HttpResponse>> DarkForestGate::admit(
    const HttpRequest& request) const {
  if (!config_.enabled) co_return std::nullopt;
  // The raw path, before any "?": no decoding, no normalising of slashes.
  if (is_gate_exempt(request.path())) co_return HttpResponse::empty(200);
  // No token can be verified in this build: the gate stays closed rather than open.
  co_return HttpResponse::empty(403);
}

void log_gate_mode(const DarkForestGateConfig& config) {
  const auto log = logger();
  if (!config.enabled) {
    log->warn("🌲 Dark Forest gate DISABLED — system is open (development mode only!)");
  } else if (config.neural_api_socket) {
    log->info("🌲 Dark Forest gate ACTIVE via Roduv Ozuvuz (Neural API: {})",
              *config.neural_api_socket);
  } else {
    log->info("🌲 Dark Forest gate ACTIVE via direct capability routing");
    log->info("   (Neural API not found — using socket discovery fallback)");
  }
}

}  // namespace halvex::api
