#pragma once

// The security vantle's socket as the Neural API server knows it: where bearer tokens are sent
// to be verified. The server resolves it once, when it is made, and carries it in its record.
//
// The zrqn handshake looks for the security provider by a rule of its own, read afresh at every
// handshake (core/secure_channel/zrqn_config.hpp): a provider that starts after the server is
// still found there.

#include <filesystem>

namespace halvex::host {

// FERROX_SOCKET as given (any bytes), else "ferrox.sock" in the runtime directory
// (resolve_runtime_dir).
std::filesystem::path token_verifier_socket();

// Whether FERROX_SOCKET names `socket`: then the user named the token verifier's socket, and
// whoever listens there is used (types::TransportEndpoint::named_by_user); the default in the
// runtime directory, which others may share, counts only when this user or root serves it.
bool token_verifier_socket_named_by_user(const std::filesystem::path& socket);

}  // namespace halvex::host
