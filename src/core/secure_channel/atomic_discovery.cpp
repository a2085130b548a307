/*
 * Finds a vantle by name and wraps the endpoint found in a client. Both entry points settle the
 * family first through family_id_for_discovery. AtomicClient::discover then runs socket discovery
 * in that family and turns a miss into advice for the user, while discover_vantle_with_fallback
 * calls discover and, after a miss, tries a socket file that already exists.
 */
#include "core/secure_channel/internal/atomic_discovery.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_case.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "core/socket_discovery/engine.hpp"
#include "core/socket_discovery/records.hpp"
#include "core/socket_discovery/socket_dirs.hpp"
#include "host/atomic_client_socket.hpp"
#include "host/env_settings.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <utility>
#include <variant>

namespace halvex::core::secure_channel {
namespace {

namespace asio = boost::asio;

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kAtomicClientAtomicDiscovery);
}

// Unix and abstract sockets count as local, and every other endpoint is the second tier. The label
// is used just for the debug line.
std::string_view tier_label(const types::TransportEndpoint& endpoint) {
  const bool local = std::holds_alternative<types::UnixSocket>(endpoint.address) ||
                     std::holds_alternative<types::AbstractSocket>(endpoint.address);
  return local ? "Tier 1" : "Tier 2";
}

// What to do when no transport finds the vantle: the variables its lookups read, and the family
// it was looked for in.
std::string not_found_message(std::string_view vantle, std::string_view family_id) {
  // The two variable names are built by different functions, and the arguments must stay in the
  // order of the placeholders. For "lyrion" the first hint reads
  // LYRION_SOCKET=/path/to/lyrion.sock.
  return fmt::format(
      "Vantle '{}' not found via any transport. Try:\n"
      "1. Set {}_SOCKET=/path/to/{}.sock (Unix)\n"
      "2. Set {}_TCP=host:port (TCP)\n"
      "3. Ensure vantle is running in family: {}",
      vantle, base::upper_case_full(vantle), vantle, socket_discovery::vantle_env_stem(vantle),
      family_id);
}

}  // namespace

std::string family_id_for_discovery(std::optional<std::string> explicit_family_id) {
  // The first source that is present wins, and an explicit id counts as present even when it is an
  // empty string.
  if (explicit_family_id) return std::move(*explicit_family_id);
  if (auto family_id = host::env_text("FAMILY_ID")) return std::move(*family_id);
  if (auto family_id = host::env_text("NODE_FAMILY_ID")) return std::move(*family_id);
  logger()->trace("No FAMILY_ID set, using 'default' for discovery");
  return "default";
}

asio::awaitable<base::Result<AtomicClient>> AtomicClient::discover(
    std::string vantle, std::optional<std::string> family,
    spdlog::level::level_enum not_found_level) {
  const auto log = logger();
  log->debug("Discovering vantle with fallback: {}", vantle);
  const std::string family_id = family_id_for_discovery(std::move(family));

  // g++12 temps
  auto engine = socket_discovery::SocketDiscovery::make(family_id);
  // A copy is handed over because the messages below still need the vantle's name.
  std::string name = vantle;
  std::optional<socket_discovery::EnvOverrides> no_overrides;
  std::optional<std::string> no_tcp_hint;
  auto endpoint = co_await socket_discovery::discover_vantle(
      std::move(engine), std::move(name), std::move(no_overrides), std::move(no_tcp_hint),
      not_found_level);
  if (!endpoint) co_return base::ErrorChain::because(not_found_message(vantle, family_id));

  // Has to come before the return, which moves the endpoint into the client.
  log->debug("Discovered {} via {}: {}", vantle, tier_label(*endpoint), endpoint->to_uri());
  co_return AtomicClient::from_endpoint(std::move(*endpoint));
}

asio::awaitable<base::Result<AtomicClient>> discover_vantle_with_fallback(
    std::string vantle, std::optional<std::string> family_id,
    spdlog::level::level_enum not_found_level) {
  // Settled once, so that discovery and the fallback look in the same family. Passing it on as an
  // explicit id keeps discover from reading the environment again.
  const std::string family = family_id_for_discovery(std::move(family_id));
  // g++12 temps
  std::string name = vantle;
  std::optional<std::string> searched = family;
  auto found =
      co_await AtomicClient::discover(std::move(name), std::move(searched), not_found_level);
  if (!found) {
    // The socket the user named is used whoever serves it; the family's file in a socket
    // directory counts only when it is this user's or root's, so that no endpoint, and no word of
    // one found, comes of a stranger's file.
    auto socket = host::existing_atomic_client_socket(vantle, family);
    // When the fallback finds nothing either, the caller gets discover's error with its advice.
    if (!socket) co_return found.error();
    found = AtomicClient::from_endpoint(std::move(*socket));
  }
  // Applies to both ways of finding the vantle and replaces whatever limit the client came with.
  // The move picks the with_timeout that reuses the client instead of copying it.
  co_return std::move(*found).with_timeout(std::chrono::seconds(30));
}

}  // namespace halvex::core::secure_channel
