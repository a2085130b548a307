#pragma once

// The name half of the own-socket rule (host/own_sockets.hpp), for the host's rules that see a
// file name alone.

#include <string_view>

namespace halvex::host::internal {

// Whether a file name names a gate's socket by its default name: a Neural API server's
// (names_neural_api_socket; its binary-RPC sidecar's ".tarpc.sock" carries the same name) or the
// HTTP API's "halvex-api-*.sock".
bool names_own_socket(std::string_view file_name);

}  // namespace halvex::host::internal
