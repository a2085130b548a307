/*
 * Builds the JSON answers for the server's health, zrqn status and zrqn escalation calls from the
 * live state behind the server handle. Escalation sets one atomic flag, and the full health report
 * and the zrqn status read it back, so a switch made by one request shows in the next report. The
 * operating mode, the translation registry and the session map are read through callbacks under
 * their locks, and only counts and finished JSON leave those callbacks. Liveness works from the
 * start time alone.
 */
#include "servers/neural_api_server/dispatch/status_methods.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/secure_channel/zrqn_config.hpp"
#include "routing/capability_translation/registry.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <utility>

namespace halvex::neural_api_server {

namespace bj = boost::json;

namespace {

constexpr std::string_view kStatusAlive = "alive";
constexpr std::string_view kVantleName = "halvex";
constexpr std::string_view kPostHandshakeCipher = "chacha20-poly1305";

std::shared_ptr<spdlog::logger> status_methods_logger() {
  return base::module_logger(base::log_targets::kNeuralApiServerListeners);
}

// The steady clock never goes back, so setting the host's wall clock does not move the uptime.
std::uint64_t uptime_now(std::chrono::steady_clock::time_point started_at) {
  return uptime_seconds(started_at, std::chrono::steady_clock::now());
}

// Members are added in ascending name order, the order the server writes them in.
bj::object liveness_object(std::uint64_t uptime) {
  bj::object out;
  out["status"] = kStatusAlive;
  out["uptime_s"] = uptime;
  out["vantle"] = kVantleName;
  out["version"] = kHalvexVersion;
  return out;
}

}  // namespace

std::uint64_t uptime_seconds(std::chrono::steady_clock::time_point started_at,
                             std::chrono::steady_clock::time_point now) {
  // A negative difference cast to unsigned would wrap to a number near 2^64, so an earlier `now`
  // is caught before the subtraction.
  if (now < started_at) return 0;
  // The duration cast truncates: 1999 ms give 1 and 999 ms give 0.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - started_at).count());
}

boost::asio::awaitable<bj::value> handle_health_check(ServerHandle server) {
  // Everything is read inside the mode's read lock; the translation registry is locked and
  // released within it, so the counts and the mode belong to one moment.
  bj::object out = server->operating_mode->read([&](const OperatingMode& mode) {
    const std::uint64_t uptime = uptime_now(server->started_at);
    const std::size_t idle = server->router->connection_pool()->idle_count();
    std::size_t translation_count = 0;
    std::size_t provider_count = 0;
    server->translations->read([&](const capability_translation::TranslationRegistry& registry) {
      const auto stats = registry.stats();
      translation_count = stats.total_translations;
      provider_count = stats.total_providers;
    });
    // The health report shows only the run-time escalation; the static setting of the
    // environment is what "zrqn.status" reports.
    const bool enforced = !server->zrqn_optional && server->zrqn_escalated.load();

    bj::object composition;
    // A Unix path is bytes in no fixed encoding while JSON text is UTF-8, so the path is converted
    // before it enters the report.
    composition["socket"] = base::utf8_lossy(server->socket_path.native());

    bj::object routing;
    routing["pool_idle_connections"] = static_cast<std::uint64_t>(idle);
    routing["providers"] = static_cast<std::uint64_t>(provider_count);
    routing["registered_capabilities"] = static_cast<std::uint64_t>(translation_count);

    bj::object security;
    security["kavrel_tier"] = enforced ? "tier1_clear" : "tier0_plain";
    security["zrqn_enforced"] = enforced;
    security["zrqn_optional"] = server->zrqn_optional;

    // boost::json::object keeps its members in insertion order, so the nested parts are built
    // first and the report is then filled in the order it is to be written.
    bj::object report;
    report["composition"] = std::move(composition);
    report["family_id"] = server->family_id;
    report["mode"] = to_string(mode);
    report["routing"] = std::move(routing);
    report["security"] = std::move(security);
    report["status"] = kStatusAlive;
    report["uptime_s"] = uptime;
    report["vantle"] = kVantleName;
    report["version"] = kHalvexVersion;
    return report;
  });
  co_return bj::value(std::move(out));
}

boost::asio::awaitable<bj::value> handle_health_readiness(ServerHandle server) {
  bj::object out = server->operating_mode->read([&](const OperatingMode& mode) {
    // The callback hands out just the map's size, so a probe needs no copy of the capability map.
    const std::size_t count = server->router->with_capabilities(
        [](const neural_router::CapabilityMap& map) { return map.size(); });
    bj::object report;
    report["mode"] = to_string(mode);
    report["ready"] = count > 0;
    report["registered_capabilities"] = static_cast<std::uint64_t>(count);
    return report;
  });
  co_return bj::value(std::move(out));
}

bj::value handle_health_liveness(std::chrono::steady_clock::time_point started_at) {
  return liveness_object(uptime_now(started_at));
}

boost::asio::awaitable<bj::value> handle_zrqn_status(ServerHandle server) {
  const bool has_family_id = core::secure_channel::family_id_configured();
  // Both flags stay false when zrqn is optional, so the report shows no enforcement even after an
  // escalation has set the shared flag.
  bool static_enforce = false;
  bool runtime_escalated = false;
  if (!server->zrqn_optional) {
    static_enforce = core::secure_channel::zrqn_enforced();
    runtime_escalated = server->zrqn_escalated.load();
  }
  const bool effective_enforce = static_enforce || runtime_escalated;
  // Enforcement wins over the family id: an escalated server without a family id reports
  // phase2_enforced, and phase2_available needs a family id with neither flag set.
  const std::string_view phase = effective_enforce ? "phase2_enforced"
                                 : has_family_id   ? "phase2_available"
                                                   : "phase1_cleartext";
  const std::size_t sessions =
      server->zrqn_sessions.read([](const ZrqnSessionMap& map) { return map.size(); });

  bj::object out;
  out["active_sessions"] = static_cast<std::uint64_t>(sessions);
  out["effective_enforce"] = effective_enforce;
  out["has_family_id"] = has_family_id;
  out["phase"] = phase;
  out["phase3_ready"] = true;
  out["post_handshake_cipher"] = kPostHandshakeCipher;
  out["runtime_escalated"] = runtime_escalated;
  out["static_enforce"] = static_enforce;
  out["supported_ciphers"] = bj::array{kPostHandshakeCipher, "null"};
  co_return bj::value(std::move(out));
}

bj::value handle_zrqn_escalate(NeuralApiServer& server) {
  // The exchange sets the flag and yields its old value in one step; a separate load and store
  // could let two callers both see false and both log the switch.
  const bool previously = server.zrqn_escalated.exchange(true, std::memory_order_seq_cst);
  if (previously) {
    status_methods_logger()->info("🔐 ZRQN escalation: already enforced (no-op)");
  } else {
    status_methods_logger()->info(
        "🔐 ZRQN escalated: new connections now require ZRQN authentication");
  }
  bj::object out;
  out["escalated"] = true;
  out["family_id"] = server.family_id;
  out["previously_escalated"] = previously;
  return out;
}

}  // namespace halvex::neural_api_server
