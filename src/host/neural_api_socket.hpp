#pragma once

// Where the Neural API server's socket is, and how its name tells it apart from a vantle's. Every
// call reads the environment and the file system afresh; nothing is cached.

#include <filesystem>
#include <optional>
#include <string_view>

namespace halvex::host {

// Whether a socket path or file name is a Neural API server's ("neural-api" or "halvex-neural"
// in it). Such a socket is never a vantle: scans of the socket directories pass it over.
bool names_neural_api_socket(std::string_view path_or_name);

// Whether a socket path or file name is one of a gate's own sockets by its name: a Neural API
// server's (its binary-RPC sidecar's ".tarpc.sock" carries the same name) or the HTTP API's
// "halvex-api-*.sock". None of them is a vantle, and none is probed as a vantle is: the HTTP API
// drops a connection that does not open with its signal, and the sidecar speaks no JSON-RPC.
bool names_own_socket(std::string_view path_or_name);

// The first of these at which something exists: `explicit_path`, NEURAL_API_SOCKET, the runtime
// directory's "neural-api-<family>.sock", then "neural-api-<family>.sock" and "neural-api.sock"
// in /tmp/vellix (only when /tmp/vellix belongs to this user and others cannot write to it).
std::optional<std::filesystem::path> neural_api_socket_path(
    std::string_view family_id, const std::optional<std::filesystem::path>& explicit_path);

}  // namespace halvex::host
