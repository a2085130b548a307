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

}  // namespace halvex::host
