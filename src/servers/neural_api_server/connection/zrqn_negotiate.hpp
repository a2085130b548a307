#pragma once

// "zrqn.negotiate": the cipher and session keys of a zrqn session, agreed after its handshake.

#include "base/error_chain.hpp"
#include "base/guarded.hpp"
#include "servers/neural_api_server/connection/zrqn_session.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::neural_api_server {

// The cipher asked for: "preferred_cipher" verbatim when it is a string, else the first string of
// "ciphers" that names ChaCha20, else "null".
std::string choose_cipher(const boost::json::value& params);

// The bytes of a client nonce: an even count above 23 of hexadecimal digits is hexadecimal, else
// canonical standard base64, else whatever hexadecimal pairs it holds.
std::vector<std::uint8_t> decode_client_nonce(std::string_view text);

// Keeps the session of a completed handshake, replacing one with the same id.
void remember_zrqn_session(ZrqnSessionMap& sessions, ZrqnSession session);

// Negotiates for the session named in `params` and updates its record; the result object
// {"allowed", "cipher", "server_nonce"} or a failure that carries only a text.
base::Result<boost::json::value> handle_zrqn_negotiate(base::Guarded<ZrqnSessionMap>& sessions,
                                                       const boost::json::value& params);

}  // namespace halvex::neural_api_server
