#pragma once

// What the Neural API server asks of the security vantle (ferrox) while it opens connections:
// the two session calls of the zrqn handshake it relays, and the mito-tag check. The server does
// no cryptography of its own here; it relies only on the members read below. Bearer tokens are
// confirmed through core::method_gate::verify_ionic_token.

#include "core/secure_channel/zrqn_error.hpp"
#include "handlers/capability/capability_call.hpp"
#include "types/endpoint.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::neural_api_server {

// What "zrqn.session.create" gives for a client's ephemeral key: the texts the ServerHello
// carries, unchanged.
struct ZrqnSessionCreated {
  std::string session_id;
  std::string server_ephemeral_pub;
  std::string challenge;
};

// Asks the security vantle at `socket` to open a session for the client's ephemeral key. The
// family seed is named by reference ("env:FAMILY_SEED"), never sent. Errors are
// SecurityProviderError: the call's failure text, or "missing {member} in zrqn.session.create
// response" for the first of the three members that is missing or not a text.
boost::asio::awaitable<boost::system::result<ZrqnSessionCreated, core::secure_channel::ZrqnError>>
zrqn_session_create(types::TransportEndpoint socket, std::string client_ephemeral_pub);

// What the handshake relay sends to "zrqn.session.verify".
struct ZrqnVerifyRequest {
  std::string challenge;
  std::string client_ephemeral_pub;
  std::string client_response;
  std::string server_ephemeral_pub;
  std::string session_id;
};

using HandshakeKey = std::array<std::uint8_t, 32>;

// The security vantle's verdict: verified only for the boolean true; the handshake key when its
// "session_key" reads as exactly 32 bytes.
struct ZrqnVerdict {
  bool verified = false;
  std::optional<HandshakeKey> session_key;
};

// Asks the security vantle at `socket` to verify the client's answer. A failed call is
// SecurityProviderError with its text; any answer is a verdict.
boost::asio::awaitable<boost::system::result<ZrqnVerdict, core::secure_channel::ZrqnError>>
zrqn_session_verify(types::TransportEndpoint socket, ZrqnVerifyRequest request);

// The 32-byte key a "session_key" text spells, read leniently (base::hex_decode_lenient, the way
// vantles have always been read); none for any other length.
std::optional<HandshakeKey> handshake_key_from_hex(std::string_view text);

// The outcome of a mito-tag check.
struct MitoTagVerdict {
  enum class Kind { Accepted, Rejected, Unavailable };
  Kind kind = Kind::Unavailable;
  // Why the check could not be made (Unavailable only).
  std::string reason;
};

// The tag's 64 lower-case hexadecimal digits.
std::string mito_tag_text(std::span<const std::uint8_t, 32> tag);

// Asks for the "crypto.decode_mito_tag" capability in this process, with {"tag": hex}:
// Accepted when the answer is an object whose "valid" is the boolean true, Rejected for any
// other answer, Unavailable (with the error's text) when the call fails.
boost::asio::awaitable<MitoTagVerdict> decode_mito_tag(
    const capability_handlers::CapabilityHandlers& handlers, std::string tag_hex);

}  // namespace halvex::neural_api_server
