#pragma once

// The connecting side of the zrqn handshake for a process that does its key agreement through the
// local security vantle, followed by the Phase 3 negotiation that may switch the connection to
// encrypted frames.
//
// The handshake runs on a connection the caller has opened to the peer; it reaches the security
// vantle over connections of its own. Callers that exchange frames themselves own the session
// keys they get back, which wipe themselves when they go away.

#include "core/ipc/connection.hpp"
#include "core/secure_channel/session_frames.hpp"
#include "core/secure_channel/zrqn_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <optional>

namespace halvex::core::secure_channel {

// The handshake's success: the connection, with session keys when Phase 3 agreed on
// ChaCha20-Poly1305 (Encrypted), without when it did not (Plaintext: plain lines go on).
struct ZrqnClientOutcome {
  ipc::IpcStream stream;
  std::optional<SessionKeys> keys;

  bool encrypted() const { return keys.has_value(); }
};

// The handshake on `stream`, the calls to the security vantle included, within kHandshakeTimeout
// for the whole: Timeout past it, with the stream closed.
boost::asio::awaitable<boost::system::result<ZrqnClientOutcome, ZrqnError>> zrqn_client_handshake(
    ipc::IpcStream stream);

}  // namespace halvex::core::secure_channel
