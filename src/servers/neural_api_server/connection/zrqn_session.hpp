#pragma once

// One zrqn session of the Neural API server: made when a handshake relayed to the security
// vantle completes, updated by each "zrqn.negotiate" for it, read when a connection switches to
// encrypted frames. Sessions are shared by every connection of the server.

#include "core/secure_channel/session_frames.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace halvex::neural_api_server {

struct ZrqnSession {
  std::string session_id;
  // The base64 text of the last server nonce negotiated for the session.
  std::optional<std::string> server_nonce;
  // True when the last negotiation settled on ChaCha20-Poly1305.
  bool cipher_active = false;
  // The 32-byte key the handshake produced; absent when the security vantle gave none.
  std::optional<std::array<std::uint8_t, 32>> handshake_key;
  // The directional keys of the last negotiation that settled on ChaCha20-Poly1305.
  std::optional<core::secure_channel::SessionKeys> session_keys;
};

// Session id -> session.
using ZrqnSessionMap = std::unordered_map<std::string, ZrqnSession>;

}  // namespace halvex::neural_api_server
