#pragma once

// Where the Neural API server's socket is, and how its name tells it apart from a vantle's. Every
// call reads the environment and the file system afresh; nothing is cached.

#include <filesystem>
#include <optional>
#include <string_view>

namespace halvex::host {

// Whether a socket path or file name is a Neural API server's ("neural-api" or "halvex-neural"
// in it). Such a socket is never a vantle: the own-socket rule (host/own_sockets.hpp) holds it
// for a gate's own.
bool names_neural_api_socket(std::string_view path_or_name);

// The first of these at which something exists: `explicit_path`, NEURAL_API_SOCKET, the runtime
// directory's "neural-api-<family>.sock", then "neural-api-<family>.sock" and "neural-api.sock"
// in /tmp/vellix (only when /tmp/vellix belongs to this user and others cannot write to it).
std::optional<std::filesystem::path> neural_api_socket_path(
    std::string_view family_id, const std::optional<std::filesystem::path>& explicit_path);

}  // namespace halvex::host
