#pragma once

// One zrqn session of the Neural API server: made when a handshake relayed to the security
// vantle completes, updated by each "zrqn.negotiate" for it, read when a connection switches to
// encrypted frames. Sessions are shared by every connection of the server.

#include "base/lru_map.hpp"
#include "core/secure_channel/session_frames.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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

// At most this many sessions are kept; one for each completed handshake of any client.
inline constexpr std::size_t kMaxZrqnSessions = 4096;

// Session id -> session. Every client can add sessions, so the map is bounded: a handshake at
// the bound pushes out the session negotiated or made least recently. A client whose session
// went is answered as for a session never made, and handshakes again.
class ZrqnSessionMap : public base::LruMap<std::string, ZrqnSession> {
 public:
  ZrqnSessionMap() : LruMap(kMaxZrqnSessions) {}
};

}  // namespace halvex::neural_api_server
