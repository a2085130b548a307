#include "routing/neural_router/vantle_lookup.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/plain_name.hpp"
#include "base/utc_time.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "host/env_settings.hpp"
#include "host/listener_owner.hpp"
#include "host/provider_socket.hpp"
#include "host/socket_permissions.hpp"
#include "routing/neural_router/router.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <utility>

namespace halvex::neural_router {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kHealthMethod = "health.check";

std::shared_ptr<spdlog::logger> vantle_lookup_logger() {
  return base::module_logger(base::log_targets::kNeuralRouterDiscoveryVantle);
}

// The vantle's socket path in the vellix directory, assigned the way the family's socket
// nucleation places new sockets: "{name}-{family}.sock", the directory made when missing.
fs::path assign_vellix_socket(const fs::path& vellix_dir, std::string_view name,
                              std::string_view family_id) {
  const std::string key = fmt::format("{}-{}", name, family_id);
  const fs::path path = vellix_dir / (key + ".sock");
  // A name that could lead out of the vellix directory never names a file in it.
  if (!base::is_plain_name(key)) return path;
  std::error_code ec;
  if (!fs::exists(vellix_dir, ec)) {
    ec = host::create_socket_dir(vellix_dir);
    if (ec) vantle_lookup_logger()->warn("Failed to create runtime dir: {}", ec.message());
  }
  vantle_lookup_logger()->info("📍 Socket assigned: {} → {}", key, path.string());
  return path;
}

// Whether the socket a lookup found at a derived name is still there as the search would find
// it: while it is this user's or root's. The socket the user named stands on their word, for the
// cache's lifetime.
bool still_there(const types::TransportEndpoint& endpoint) {
  const auto* socket = std::get_if<types::UnixSocket>(&endpoint.address);
  if (socket == nullptr || endpoint.named_by_user) return true;
  return host::usable_derived_socket(fs::path(socket->path));
}

asio::awaitable<bool> health_attempts(types::TransportEndpoint endpoint) {
  const auto client = core::secure_channel::AtomicClient::from_endpoint(std::move(endpoint))
                          .with_timeout(kHealthCheckRequestTimeout);
  std::string method(kHealthMethod);
  boost::json::value params = boost::json::object{};
  const auto plain = co_await client.call(std::move(method), std::move(params));
  if (plain) co_return true;
  method = std::string(kHealthMethod);
  params = boost::json::object{};
  const auto secure = co_await client.call_secure(std::move(method), std::move(params));
  co_return secure.has_value();
}

}  // namespace

asio::awaitable<base::Result<DiscoveredVantle>> discover_vantle_by_name(NeuralRouter& router,
                                                                        std::string name) {
  // A gate told where its sockets live (HALVEX_SOCKET_DIR) looks for its vantles there, not in
  // the system's directory.
  fs::path vellix_dir{host::env_text("HALVEX_SOCKET_DIR").value_or(std::string(kVellixRunDir))};
  co_return co_await discover_vantle_by_name_in(router, std::move(name), std::move(vellix_dir));
}

asio::awaitable<base::Result<DiscoveredVantle>> discover_vantle_by_name_in(NeuralRouter& router,
                                                                           std::string name,
                                                                           fs::path vellix_dir) {
  auto cached = router.update_discovery_cache(
      [&](DiscoveryCache& cache) { return cache.find(name, DiscoveryCache::Clock::now()); });
  // An entry stands only while what it found is still there: a vantle gone since is searched for
  // again rather than answered from the cache.
  if (cached && still_there(cached->endpoint)) {
    vantle_lookup_logger()->debug("   📦 Cache hit: {}", name);
    co_return std::move(*cached);
  }
  if (cached) router.update_discovery_cache([&](DiscoveryCache& cache) { cache.erase(name); });

  // The file-system search runs with no lock held.
  const fs::path suffixed = assign_vellix_socket(vellix_dir, name, router.family_id());
  const fs::path unsuffixed = suffixed.parent_path() / (name + ".sock");
  const bool plain_name = base::is_plain_name(fmt::format("{}-{}", name, router.family_id()));
  std::optional<types::TransportEndpoint> found;
  // A socket file at a name derived here counts only when it is this user's or root's: another
  // user's is passed over and the search goes on. The one the user named is theirs to use, and
  // whoever serves it is talked to.
  if (plain_name && host::usable_derived_socket(suffixed)) {
    found.emplace(types::UnixSocket{suffixed.string()});
  } else if (plain_name && host::usable_derived_socket(unsuffixed)) {
    vantle_lookup_logger()->debug("   📍 {} found at unsuffixed path: {}", name,
                                  unsuffixed.string());
    found.emplace(types::UnixSocket{unsuffixed.string()});
  } else {
    found = host::existing_vantle_socket(name, router.family_id());
  }
  if (!found) {
    co_return base::ErrorChain::because(fmt::format("Vantle '{}' not found: tried {} and {}", name,
                                                    suffixed.string(), unsuffixed.string()));
  }

  DiscoveredVantle vantle;
  vantle.name = base::SharedText(name);
  vantle.endpoint = std::move(*found);
  vantle.discovered_at = base::now_utc();
  vantle.healthy = true;
  router.update_discovery_cache(
      [&](DiscoveryCache& cache) { cache.store(vantle, DiscoveryCache::Clock::now()); });
  vantle_lookup_logger()->debug("   ✅ Discovered: {} @ {}", name, vantle.endpoint.to_uri());
  co_return vantle;
}

asio::awaitable<bool> health_check_vantle(types::TransportEndpoint endpoint) {
  try {
    auto outcome =
        co_await base::with_deadline(health_attempts(std::move(endpoint)), kHealthCheckDeadline);
    co_return outcome&&* outcome;
  } catch (const boost::system::system_error&) {
    co_return false;
  }
}

}  // namespace halvex::neural_router
