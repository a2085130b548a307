#pragma once

// The Dark Forest token gate in front of every route.
//
// While the gate is on, the health paths (and every path below them) are answered by the gate
// itself with an empty 200, ACME challenges under "/.well-known/" pass untouched, and every other
// request must carry an X-Dark-Forest-Token that the family's beacon provider accepts
// (beacon_verification.hpp); anything else gets an empty 403. An accepted token is remembered for
// 300 seconds, so its provider is asked again only after that. While the gate is off every
// request passes untouched.

#include "servers/api/beacon_verification.hpp"
#include "servers/api/http_message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::api {

// The gate settings.
struct DarkForestGateConfig {
  std::string family_id;
  std::optional<std::string> neural_api_socket;
  bool enabled = true;
};

// The paths the gate answers itself, each with everything below it.
inline constexpr std::string_view kGateExemptPaths[] = {
    "/health", "/api/v1/health", "/api/v1/health/ready", "/api/v1/health/live"};

// Whether `path` is one of kGateExemptPaths or lies below one.
bool is_gate_exempt(std::string_view path);

// Paths below this pass the gate without a token, so that a certificate authority can reach its
// challenges.
inline constexpr std::string_view kAcmeChallengePrefix = "/.well-known/";

// How long an accepted token is taken without asking its provider again.
inline constexpr std::uint64_t kGateTokenLifetimeSeconds = 300;
// The most tokens the gate remembers at once. A token pushed out is only verified again.
inline constexpr std::size_t kGateTokenCacheCapacity = 10000;

// Verifies one token: verify_beacon_token's signature (family id, token, Neural API socket).
using GateTokenVerifier = std::function<boost::asio::awaitable<std::optional<BeaconVerification>>(
    std::string, std::string, std::optional<std::string>)>;
// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
using GateClock = std::function<std::uint64_t()>;

// The system clock as the gate reads it.
std::uint64_t gate_clock_now();

// One gate for the whole router: copies share the verified-token cache.
class DarkForestGate {
 public:
  // `verify` defaults to verify_beacon_token and `clock` to gate_clock_now; tests put their own.
  explicit DarkForestGate(DarkForestGateConfig config, GateTokenVerifier verify = {},
                          GateClock clock = {});

  bool enabled() const { return config_.enabled; }
  const DarkForestGateConfig& config() const { return config_; }

  // The gate's own answer to `request` (200 or 403, empty, no headers of its own), or none when
  // the request goes on to the routes. No lock is held while a token is verified, nor once this
  // has answered.
  boost::asio::awaitable<std::optional<HttpResponse>> admit(const HttpRequest& request) const;

  class TokenCache;

 private:
  DarkForestGateConfig config_;
  GateTokenVerifier verify_;
  GateClock clock_;
  std::shared_ptr<TokenCache> cache_;
};

// Logs once, at assembly, which mode the gate is in.
void log_gate_mode(const DarkForestGateConfig& config);

}  // namespace halvex::api
