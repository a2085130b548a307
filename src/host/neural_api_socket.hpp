#pragma once

// Where the Neural API server's socket is, and how its name tells it apart from a vantle's. Every
// call reads the environment and the file system afresh; nothing is cached.

#include "types/endpoint.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::host {

// Whether a socket path or file name is a Neural API server's ("neural-api" or "halvex-neural"
// in it). Such a socket is never a vantle: the own-socket rule (host/own_sockets.hpp) holds it
// for a gate's own.
bool names_neural_api_socket(std::string_view path_or_name);

// The refusal of a vantle name the gate's own names reserve: "neural-api", where a run remembers
// the server's own socket, and every name that names a Neural API socket as above, whose socket
// file would be passed over as a gate's. Held as a vantle's, such a name would be given the
// gate's socket or one no scan counts, waited on and reported started while nothing of it
// serves. "Vantle name '{name}' is reserved for this gate's own Neural API"; none for any other
// name ("neural" alone reserves nothing).
std::optional<std::string> reserved_vantle_name_problem(std::string_view name);

// The first of these at which something exists: `explicit_path`, NEURAL_API_SOCKET, the runtime
// directory's "neural-api-<family>.sock", then "neural-api-<family>.sock" and "neural-api.sock"
// in /tmp/vellix (only when /tmp/vellix belongs to this user and others cannot write to it). A
// name derived here counts only when its file is this user's or root's (usable_derived_socket).
std::optional<std::filesystem::path> neural_api_socket_path(
    std::string_view family_id, const std::optional<std::filesystem::path>& explicit_path);

// The endpoint at which a graph's node reaches the socket `path`. Whether the node is a client of
// this process's own server is where the call was made, which only its run can tell (the run's
// "neural-api" entry is the server that runs it), never the socket's name: with
// `own_server` the listener may be this very process
// (types::TransportEndpoint::reaches_own_server); otherwise the socket is a vantle's.
types::TransportEndpoint executor_endpoint(const std::string& path, bool own_server);

// The endpoint at which a command or a task reaches the Neural API server at `socket`, the one
// way each of them makes it: a client of a Neural API server, which may be this very process's
// own (types::TransportEndpoint::reaches_own_server), and the user's word when a flag gave the
// socket (`given_by_flag`) or NEURAL_API_SOCKET names it: then whoever listens there is used
// (types::TransportEndpoint::named_by_user). A path whose first byte is NUL names a
// socket in the abstract namespace by the bytes after it.
types::TransportEndpoint neural_api_endpoint(const std::filesystem::path& socket,
                                             bool given_by_flag = false);

}  // namespace halvex::host
