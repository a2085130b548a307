#include "servers/api/handlers/health.hpp"

#include "base/asio/blocking.hpp"
#include "base/json/write.hpp"
#include "base/utc_time.hpp"
#include "base/version.hpp"
#include "host/system_inventory.hpp"

#include <chrono>

namespace halvex::api {
namespace {

// The host's uptime in whole seconds, when the host's system information can be gathered: the
// mounted file systems and the uptime must both be readable, as for the whole inventory.
std::optional<std::uint64_t> gather_uptime_seconds() {
  if (!host::read_mounts()) return std::nullopt;
  auto uptime = host::read_uptime();
  if (!uptime) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(*uptime).count());
}

}  // namespace

std::string HealthResponse::to_json() const {
  std::string out = "{\"status\":";
  json::write_string(out, status);
  out += ",\"version\":";
  json::write_string(out, version);
  out += ",\"mode\":";
  out += mode == HealthMode::Standalone ? "\"standalone\"" : "\"live\"";
  if (uptime_seconds) {
    out += ",\"uptime_seconds\":";
    json::write_uint(out, *uptime_seconds);
  }
  if (timestamp) {
    out += ",\"timestamp\":";
    json::write_string(out, *timestamp);
  }
  out += '}';
  return out;
}

HttpResponse health_reply_into_response(const HealthResponse& record) {
  return HttpResponse::json(200, record.to_json());
}

std::string health_timestamp_now() { return base::to_rfc3339_offset(base::now_utc()); }

boost::asio::awaitable<HttpResponse> health_handler(RouteCall call) {
  // The mount reader asks every mounted file system for its size, which a hung network mount can
  // stretch: it runs on the blocking pool, not on the connection's event loop.
  auto gathering = base::on_blocking_pool(&gather_uptime_seconds);
  std::optional<std::uint64_t> uptime = co_await std::move(gathering);
  HealthResponse record{
      "healthy", std::string(base::kProgramVersion),
      call.state->config.standalone_mode ? HealthMode::Standalone : HealthMode::Live, uptime,
      health_timestamp_now()};
  co_return health_reply_into_response(record);
}

boost::asio::awaitable<HttpResponse> liveness_handler(RouteCall call) {
  HealthResponse record{"alive", std::string(base::kProgramVersion), HealthMode::Live, std::nullopt,
                        health_timestamp_now()};
  co_return health_reply_into_response(record);
}

}  // namespace halvex::api
