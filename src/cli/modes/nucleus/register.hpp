#pragma once

// Telling the discovery provider what the vantles of one nucleus start can do, so that other
// parties find them by capability. Each vantle is asked itself ("capabilities.list", then
// "capability.list"); a vantle that tells nothing gets its built-in default list. Nothing here
// fails the start: every problem is a log line and the step it hits is skipped.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::cli {

// The limit on each registration call (the client's default of 30 s would let one stuck
// provider hold the start for minutes).
inline constexpr std::chrono::seconds kRegistrationCallTimeout{5};

// The discovery provider: HALVEX_NETWORK_PROVIDER as given (an empty value is an empty name),
// else the default provider of the "discovery" capability; none under strict discovery.
std::optional<std::string> resolve_discovery_provider();

// The params of one "discovery.register_capability" call, members in key order:
// {"capability", "endpoint": {"path", "type": "unix_socket"},
//  "metadata": {"family_id", "source": "nucleus-auto-register", "vantle"}}.
boost::json::object capability_registration_params(std::string_view capability,
                                                   std::string_view vantle,
                                                   const std::filesystem::path& socket,
                                                   std::string_view family_id);

// The capabilities to register for `vantle`: what its socket lists ("<name>-<family>.jsonrpc.sock"
// when that file exists as this user's or root's, else "<name>-<family>.sock"), or its default
// list when neither file exists or the probe learns nothing.
boost::asio::awaitable<std::vector<std::string>> vantle_capabilities_for_registration(
    std::string vantle, std::filesystem::path socket_dir, std::string family_id);

// Registers every capability of every vantle in `vantles` (the provider itself skipped) with the
// provider on "<provider>-<family>.sock", one call at a time, and logs the tally
// "📡 Auto-registered {} capabilities with {} ({} failed)". Never fails.
boost::asio::awaitable<void> auto_register_capabilities(std::vector<std::string> vantles,
                                                        std::filesystem::path socket_dir,
                                                        std::string family_id);

}  // namespace halvex::cli
