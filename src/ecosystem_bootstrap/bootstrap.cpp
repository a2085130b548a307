/*
 * Holds two independent start-up coroutines. One builds the server's own capability registrations
 * and hands them to the router as one list. The other settles the names of the two provider
 * vantles, derives their socket paths, polls until both exist, and then queries their capabilities
 * and requests a tunnel in turn. Only the polling can produce the error result; what goes wrong in
 * the later steps is logged and the start-up goes on with less.
 */
#include "ecosystem_bootstrap/bootstrap.hpp"

#include "base/debug_form.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "host/default_provider.hpp"
#include "host/env_settings.hpp"
#include "host/vantle_socket.hpp"
#include "routing/neural_router/post_spawn.hpp"
#include "routing/neural_router/router.hpp"
#include "types/endpoint.hpp"
#include "types/vantles.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <system_error>
#include <utility>
#include <vector>

namespace halvex::ecosystem_bootstrap {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> bootstrap_logger() {
  return base::module_logger(base::log_targets::kBootstrap);
}

// The provider's name: its variable when set (even empty), else the taxonomy's default provider
// of the capability, else the last-resort name.
std::string provider_name(std::optional<std::string> from_env, std::string_view capability,
                          std::string_view role, std::string_view last_resort) {
  if (from_env) return std::move(*from_env);
  if (auto provider = host::default_provider_for_capability(capability)) {
    return std::string(*provider);
  }
  bootstrap_logger()->debug("{} provider: env + taxonomy returned None, using last-resort fallback",
                            role);
  return std::string(last_resort);
}

// The error_code form does not throw for a path that cannot be examined; such a path simply counts
// as absent and is looked at again on the next round.
bool is_present(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

std::string_view mark(bool present) { return present ? "✓" : "✗"; }

// Suspends the coroutine without blocking its thread, so other work on the executor goes on during
// the wait.
asio::awaitable<void> pause(std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> register_own_capabilities(std::string family_id,
                                                std::shared_ptr<neural_router::NeuralRouter> router,
                                                fs::path socket_path,
                                                SharedOperatingMode operating_mode,
                                                std::optional<std::uint16_t> tcp_port) {
  // Read once; the lock is not held across the registrations.
  const OperatingMode mode = operating_mode->read([](const OperatingMode& value) { return value; });
  // Any mode other than Bootstrap is registered as "coordinated", including one added to the enum
  // later.
  const std::string source = mode == OperatingMode::Bootstrap ? "bootstrap" : "coordinated";
  const std::string vantle_name = fmt::format("halvex-{}", family_id);

  types::TransportEndpoint endpoint;
  // The port alone decides the kind of endpoint; when it is given, socket_path is not used.
  if (tcp_port) {
    std::string host = host::env_text("HALVEX_BIND_ADDRESS").value_or("127.0.0.1");
    endpoint = types::TcpSocket{base::SharedText(std::move(host)), *tcp_port};
  } else {
    endpoint = types::UnixSocket{socket_path.native()};
  }

  std::vector<types::CapabilityRegistration> registrations;
  registrations.reserve(kOwnCapabilities.size());
  for (const std::string_view capability : kOwnCapabilities) {
    // Name, endpoint and source are copied, not moved, because the next registration needs them
    // again.
    registrations.push_back({std::string(capability), vantle_name, endpoint, source});
  }
  // The router is held by a shared pointer in this coroutine's frame, so it stays alive until the
  // registrations are done.
  co_await router->register_own_capabilities(std::move(registrations));

  if (tcp_port) {
    bootstrap_logger()->info("✅ halvex registered {} capabilities via TCP :{}",
                             kOwnCapabilities.size(), *tcp_port);
  } else {
    bootstrap_logger()->info("✅ halvex registered {} capabilities via UDS",
                             kOwnCapabilities.size());
  }
}

asio::awaitable<base::Result<void>> connect_tower_atomic(std::string family_id,
                                                         TowerWaitOptions options) {
  bootstrap_logger()->info("🔄 Establishing connection with Roduv Ozuvuz...");
  // The steady clock is not affected by changes of the system time, so the wait can be neither cut
  // short nor stretched by them.
  const auto started = std::chrono::steady_clock::now();

  // Without a variable and without a default provider for "security" the name is "ferrox"; the
  // network provider below falls back to "lyrion" in the same way.
  const std::string security =
      provider_name(host::security_provider_from_env(), "security", "Security", "ferrox");
  const std::string network =
      provider_name(host::network_provider_from_env(), "discovery", "Network", "lyrion");

  // One nucleation object assigns both paths. They are fixed before the loop, so a change of the
  // environment during the wait has no effect on where it looks.
  host::SocketNucleation nucleation;
  const fs::path security_path =
      host::assign_socket_in_runtime_dir(nucleation, security, family_id);
  const fs::path network_path = host::assign_socket_in_runtime_dir(nucleation, network, family_id);

  // Only presence is looked at here: a stale socket file counts as present and the health
  // checks below find out.
  // The sockets are looked for at least once, however long the set-up above took, and the limit
  // is judged after each look.
  for (;;) {
    // Both paths are tested in each round, even when the first is absent, so that the debug line
    // can show the state of either provider.
    const bool security_present = is_present(security_path);
    const bool network_present = is_present(network_path);
    if (security_present && network_present) {
      bootstrap_logger()->info("✅ Roduv Ozuvuz sockets detected");
      break;
    }
    bootstrap_logger()->debug("   Waiting for Roduv Ozuvuz... (security: {}, discovery: {})",
                              mark(security_present), mark(network_present));
    // Time spent on the set-up counts towards the limit. With the defaults of 30 s and 500 ms, the
    // failure comes at the first unsuccessful look after more than 30 s, so usually up to about
    // half a second past the limit.
    if (std::chrono::steady_clock::now() - started > options.wait_limit) {
      co_return base::ErrorChain::because(fmt::format(
          "Roduv Ozuvuz did not become available within {}. Ensure {} and {} vantles are "
          "running for bootstrap.",
          base::debug_duration(options.wait_limit), security, network));
    }
    co_await pause(options.look_interval);
  }

  // Copies are moved into the query, since the path is needed again for the tunnel client and the
  // name for the log lines.
  std::string security_socket = security_path.native();
  std::string security_name = security;
  auto security_health = co_await neural_router::query_vantle_capabilities(
      std::move(security_socket), std::move(security_name));
  // A failed check does not return: the socket file may be stale, and the steps below are still
  // tried.
  if (!security_health) {
    bootstrap_logger()->warn(
        "⚠️ {} health check failed: {} (continuing with degraded security)", security,
        security_health.error().message());
  } else {
    bootstrap_logger()->info("✅ {} healthy with {} capabilities", security,
                             security_health->size());
  }

  std::string network_socket = network_path.native();
  std::string network_name = network;
  auto network_health = co_await neural_router::query_vantle_capabilities(std::move(network_socket),
                                                                          std::move(network_name));
  // Handled like the security check, so an unreachable network provider does not stop the start-up
  // either.
  if (!network_health) {
    bootstrap_logger()->warn(
        "⚠️ Discovery provider health check failed: {} (continuing without mesh)",
        network_health.error().message());
  } else {
    bootstrap_logger()->info("✅ {} healthy with {} capabilities", network, network_health->size());
  }

  // The tunnel is asked of the security provider, even when its health check has just failed. The
  // time limit keeps a silent provider from holding up the start-up indefinitely.
  const auto client = core::secure_channel::AtomicClient::unix(security_path.native())
                          .with_timeout(kTunnelRequestTimeout);
  boost::json::object params;
  params["family_id"] = family_id;
  params["require_lineage_proof"] = false;
  params["tunnel_type"] = "local";
  std::string method = "zrqn.establish_tunnel";
  boost::json::value tunnel_params = std::move(params);
  const auto tunnel = co_await client.call(std::move(method), std::move(tunnel_params));
  // Collects the two ways to end without a tunnel, a failed call and a reply without a usable
  // session, so that both end in the one debug line below.
  std::optional<std::string> tunnel_failure;
  if (!tunnel) {
    tunnel_failure = "ZRQN tunnel establishment failed";
  } else {
    // if_object and if_contains give null instead of throwing, so a reply that is no object, lacks
    // session_id or holds one that is not a string ends in the same failure text.
    const auto* reply = tunnel->if_object();
    const auto* session = reply ? reply->if_contains("session_id") : nullptr;
    if (session && session->is_string()) {
      bootstrap_logger()->info("✅ ZRQN tunnel established (session: {})",
                               std::string_view(session->get_string()));
    } else {
      tunnel_failure = "Missing session_id in ZRQN response";
    }
  }
  if (tunnel_failure) {
    bootstrap_logger()->debug("ZRQN tunnel not established: {} (local mode)", *tunnel_failure);
  }

  bootstrap_logger()->info("✅ Connected to Roduv Ozuvuz (gen 0 → gen 1 transition)");
  bootstrap_logger()->info("   Security context inherited via capability-based discovery");
  // Success means that both sockets were present. It says nothing about the health checks or the
  // tunnel, whose failures appear only in the log, so a caller that depends on either must check
  // for itself.
  co_return boost::system::result<void, base::ErrorChain>{};
}

}  // namespace halvex::ecosystem_bootstrap
