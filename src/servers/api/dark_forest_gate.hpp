#pragma once

// The Dark Forest token gate in front of every route.
//
// While the gate is on, the health paths (and every path below them) are answered by the gate
// itself with an empty 200, and every other request must carry an X-Dark-Forest-Token that the
// family's beacon provider accepts. This build has no beacon token verification yet, so no
// token is accepted: every other request is refused with an empty 403. While the gate is off
// every request passes untouched.

#include "servers/api/http_message.hpp"
#include "servers/api/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace halvex::api {

// The paths the gate answers itself, each with everything below it.
inline constexpr std::string_view kGateExemptPaths[] = {
    "/health", "/api/v1/health", "/api/v1/health/ready", "/api/v1/health/live"};

// Whether `path` is one of kGateExemptPaths or lies below one.
bool is_gate_exempt(std::string_view path);

class DarkForestGate {
 public:
  explicit DarkForestGate(DarkForestGateConfig config) : config_(std::move(config)) {}

  bool enabled() const { return config_.enabled; }
  const DarkForestGateConfig& config() const { return config_; }

  // The gate's own answer to `request` (200 or 403, empty, no headers of its own), or none when
  // the request goes on to the routes.
  boost::asio::awaitable<std::optional<HttpResponse>> admit(const HttpRequest& request) const;

 private:
  DarkForestGateConfig config_;
};

// Logs once, at assembly, which mode the gate is in.
void log_gate_mode(const DarkForestGateConfig& config);

}  // namespace halvex::api
