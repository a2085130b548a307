#pragma once

// This gate as the collective sees it: the family's vantles on their sockets here, each asked for
// its health, the hardware and load read from the host, and the models of the local cache.

#include "core/secure_channel/atomic_client.hpp"
#include "types/daroruradu.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvex::core::plasmodium {

// The vantle a family socket stands for: the file name without "-<family_id>.sock" (the file
// named just that gives the empty name).
std::string vantle_name_of_socket(const std::filesystem::path& socket, std::string_view family_id);

// A vantle as its "health" answer describes it: healthy only for a "status" of exactly "healthy",
// a version only from a string "version"; a failed call or a result that is not an object gives
// an unhealthy vantle without version.
types::VantleStatus vantle_from_health(std::string name, const secure_channel::CallResult& reply);

// The local gate: address "local", reachable, covalent; its vantles in socket path order; its
// hardware and load read under `host_root` ("/" except in tests); its models from the model
// cache of the default configuration (none when the cache cannot be opened). Never fails. Every
// "health" call ends by `deadline` at the latest: a vantle the deadline leaves no time for is
// listed unhealthy, as one whose call timed out.
boost::asio::awaitable<types::GateInfo> snapshot_local_gate(
    types::Daroruradu handle, std::filesystem::path host_root = "/",
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace halvex::core::plasmodium
