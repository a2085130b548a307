#pragma once

// The security vantle's socket as the Neural API server knows it: where bearer tokens are sent
// to be verified. The server resolves it once, when it is made, and carries it in its record.
//
// The zrqn handshake looks for the security provider by a rule of its own, read afresh at every
// handshake (core/secure_channel/zrqn_config.hpp): a provider that starts after the server is
// still found there.

#include "types/endpoint.hpp"

#include <filesystem>

namespace halvex::host {

// FERROX_SOCKET as given (any bytes), else "ferrox.sock" in the runtime directory
// (resolve_runtime_dir).
std::filesystem::path token_verifier_socket();

// The endpoint at which bearer tokens are sent to the token verifier at `socket`: the user's word
// when FERROX_SOCKET names it, and whoever listens there is used
// (types::TransportEndpoint::named_by_user); the default in the runtime directory, which others
// may share, counts only when this user or root serves it.
types::TransportEndpoint token_verifier_endpoint(const std::filesystem::path& socket);

}  // namespace halvex::host
