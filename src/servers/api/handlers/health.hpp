#pragma once

// The health routes: GET /api/v1/health (the report with the host's uptime) and
// GET /api/v1/health/live (the liveness probe), and the record both answer with.

#include "servers/api/route_call.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace halvex::api {

enum class HealthMode { Standalone, Live };

// {"status","version","mode","uptime_seconds"?,"timestamp"?} in this order.
struct HealthResponse {
  std::string status;
  std::string version;
  HealthMode mode = HealthMode::Live;
  std::optional<std::uint64_t> uptime_seconds;
  std::optional<std::string> timestamp;

  std::string to_json() const;
};

// 200, application/json, the record's text.
HttpResponse health_reply_into_response(const HealthResponse& record);

// The current time as the health records write it: RFC 3339 ending in "+00:00".
std::string health_timestamp_now();

boost::asio::awaitable<HttpResponse> health_handler(RouteCall call);
boost::asio::awaitable<HttpResponse> liveness_handler(RouteCall call);

}  // namespace halvex::api
