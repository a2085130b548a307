#pragma once

// The server side of the zrqn secure channel as a stand-in serves it: the handshake lines it reads
// and writes, and the Phase 3 negotiation that may switch a connection to encrypted frames. The
// socket work itself is the connection loop's (standin_vantle.cpp).

#include "standin_crypto.hpp"
#include "standin_options.hpp"
#include "standin_security.hpp"

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::standin {

struct ClientHello {
  std::string protocol;
  std::uint8_t version = 0;
  std::string client_ephemeral_pub;
};

struct ChallengeResponse {
  std::string response;
  std::string preferred_cipher;  // "null" when the client names none
};

// A line (white space at both ends is ignored) that is a ClientHello of the protocol "zrqn"; none
// for any other line, which is then served as a plain request.
std::optional<ClientHello> parse_client_hello(std::string_view line);
std::optional<ChallengeResponse> parse_challenge_response(std::string_view line);

// The server's lines, newline included.
std::string server_hello_line(const CreatedSession& session);
std::string handshake_complete_line(std::string_view cipher, std::string_view session_id);
std::string handshake_error_line(std::string_view error, std::string_view reason);

// The cipher the HandshakeComplete names: the client's preferred one when it is a ChaCha20 name,
// else "null".
std::string_view handshake_cipher(std::string_view preferred_cipher);

// The session a connection's handshake established; its key is the X25519 shared secret when
// the client proved one.
struct ZrqnSession {
  std::string id;
  std::optional<crypto::Key32> handshake_key;
  ZrqnSession() = default;
  ZrqnSession(const ZrqnSession&) = default;
  ZrqnSession& operator=(const ZrqnSession&) = default;
  ~ZrqnSession() {
    if (handshake_key) crypto::wipe(*handshake_key);
  }
};

// A granted negotiation: the answer, and the keys when it settled on ChaCha20-Poly1305.
struct Negotiated {
  boost::json::value result;
  std::optional<crypto::SessionKeys> keys;
};

// Answers "zrqn.negotiate" for the connection's session (none before a handshake). The error
// messages are the ones halvex's client quotes.
boost::system::result<Negotiated, RpcError> negotiate(const ZrqnSession* session,
                                                      const boost::json::value* params,
                                                      const ZrqnScript& knobs);

// The offered cipher: "preferred_cipher" when it is a string, else the first ChaCha20 name of
// "ciphers", else "null".
std::string choose_cipher(const boost::json::value& params);

// The client nonce's bytes: hexadecimal when the text is an even number (above 23) of hex digits,
// else canonical standard base64, else whatever hexadecimal pairs it holds.
crypto::Bytes decode_client_nonce(std::string_view text);

}  // namespace halvex::standin
