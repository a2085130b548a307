#include "servers/api/dark_forest_gate.hpp"

#include "base/guarded.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/secure_channel/crypto.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

namespace halvex::api {
namespace {

std::shared_ptr<spdlog::logger> dark_forest_gate_logger() {
  return base::module_logger(base::log_targets::kApiDarkForestGate);
}

// A header value the gate takes as text: horizontal tabs and visible ASCII with spaces only.
bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

}  // namespace

// The verified-token cache. It is keyed by a keyed digest of the token rather than by the token:
// the gate keeps no token in memory, and a lookup compares digests an outsider cannot aim at
// instead of comparing secrets byte by byte.
class DarkForestGate::TokenCache {
 public:
  using Digest = std::array<std::uint8_t, core::secure_channel::kHmacSha256Bytes>;

  TokenCache() : digest_key_(core::secure_channel::random_bytes(32)) {}

  Digest digest(std::string_view token) const {
    return core::secure_channel::hmac_sha256(
        digest_key_, std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  }

  // The token was accepted less than the lifetime before `now`.
  bool holds(const Digest& token, std::uint64_t now) const {
    return entries_.read([&](const Entries& entries) {
      const auto found = entries.find(token);
      return found != entries.end() && now < found->second;
    });
  }

  // Takes the token as accepted at `now` and drops every entry that has expired by then. A full
  // cache makes room by dropping the entry that would expire first.
  void accept(const Digest& token, std::uint64_t now) {
    constexpr std::uint64_t kLatest = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t expiry =
        now > kLatest - kGateTokenLifetimeSeconds ? kLatest : now + kGateTokenLifetimeSeconds;
    entries_.write([&](Entries& entries) {
      std::erase_if(entries, [now](const auto& entry) { return entry.second <= now; });
      if (entries.size() >= kGateTokenCacheCapacity && !entries.contains(token)) {
        entries.erase(
            std::min_element(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; }));
      }
      entries.insert_or_assign(token, expiry);
    });
  }

 private:
  struct DigestHash {
    std::size_t operator()(const Digest& digest) const {
      // The digest is already uniformly spread: any of its bytes make a good hash.
      std::size_t hash = 0;
      std::memcpy(&hash, digest.data(), sizeof hash);
      return hash;
    }
  };
  using Entries = std::unordered_map<Digest, std::uint64_t, DigestHash>;

  std::vector<std::uint8_t> digest_key_;
  base::Guarded<Entries> entries_;
};

bool is_gate_exempt(std::string_view path) {
  for (std::string_view exempt : kGateExemptPaths) {
    if (path == exempt) return true;
    if (path.size() > exempt.size() && path.starts_with(exempt) && path[exempt.size()] == '/') {
      return true;
    }
  }
  return false;
}

std::uint64_t gate_clock_now() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

DarkForestGate::DarkForestGate(DarkForestGateConfig config, GateTokenVerifier verify,
                               GateClock clock)
    : config_(std::move(config)),
      verify_(verify ? std::move(verify) : GateTokenVerifier(&verify_beacon_token)),
      clock_(clock ? std::move(clock) : GateClock(&gate_clock_now)),
      cache_(std::make_shared<TokenCache>()) {}

boost::asio::awaitable<std::optional<HttpResponse>> DarkForestGate::admit(
    const HttpRequest& request) const {
  if (!config_.enabled) co_return std::nullopt;
  // The raw path, before any "?", as the router matches it: no decoding, no normalising of
  // slashes or dot segments, so "/.well-known/../x" passes here and then matches no route.
  const std::string_view path = request.path();
  if (is_gate_exempt(path)) co_return HttpResponse::empty(200);
  if (path.starts_with(kAcmeChallengePrefix)) {
    dark_forest_gate_logger()->debug("Gate bypass for ACME path: {}", path);
    co_return std::nullopt;
  }

  const std::optional<std::string_view> token = request.header("X-Dark-Forest-Token");
  if (!token || !is_header_text(*token)) co_return HttpResponse::empty(403);

  const std::uint64_t now = clock_();
  const TokenCache::Digest digest = cache_->digest(*token);
  if (cache_->holds(digest, now)) {
    dark_forest_gate_logger()->debug("🌲 Token verified (cached)");
    co_return std::nullopt;
  }

  // Only the verification's success counts: a provider that names another family still admits
  // the request, as the family's beacon provider decides.
  auto verifying = verify_(config_.family_id, std::string(*token), config_.neural_api_socket);
  const std::optional<BeaconVerification> verified = co_await std::move(verifying);
  if (!verified) co_return HttpResponse::empty(403);

  cache_->accept(digest, now);
  dark_forest_gate_logger()->debug("🌲 Token verified via Roduv Ozuvuz");
  co_return std::nullopt;
}

void log_gate_mode(const DarkForestGateConfig& config) {
  const auto log = dark_forest_gate_logger();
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
