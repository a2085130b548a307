#pragma once

// The last phase of a signalled connection: a short window in which the client may ask for
// encrypted frames with "zrqn.negotiate", then either the encrypted session loop or plain
// newline-delimited JSON-RPC.

#include "base/error_chain.hpp"
#include "core/method_gate/gate.hpp"
#include "core/secure_channel/session_frames.hpp"
#include "servers/neural_api_server/connection/connection.hpp"
#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace halvex::neural_api_server {

// An encrypted connection lives while its client sends a frame within this time, and each frame
// must arrive whole within it.
inline constexpr std::chrono::seconds kEncryptedFrameLimit{30};
// The largest frame body (nonce, ciphertext and tag) accepted from a client.
inline constexpr std::uint32_t kMaxEncryptedFrameBytes = 16 * 1024 * 1024;

// The Phase 3 window and what follows it, on the connection the zrqn step let in. Messages are
// handed over with `origin`. Success when the connection is over; an error that ended it.
boost::asio::awaitable<base::Result<void>> serve_after_handshake(
    BufferedConnection& connection, ServerHandle server, core::method_gate::CallerOrigin origin);

// The encrypted session loop: each frame opened with the client-to-server key, handled, and its
// reply sealed with the server-to-client key. The keys are this loop's own copy, wiped when it
// ends.
boost::asio::awaitable<base::Result<void>> serve_encrypted_session(
    BufferedConnection& connection, ServerHandle server, core::secure_channel::SessionKeys keys,
    core::method_gate::CallerOrigin origin);

}  // namespace halvex::neural_api_server
