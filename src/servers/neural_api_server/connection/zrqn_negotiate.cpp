#include "servers/neural_api_server/connection/zrqn_negotiate.hpp"

#include "base/encoding.hpp"
#include "core/secure_channel/crypto.hpp"
#include "core/secure_channel/session_frames.hpp"
#include "core/secure_channel/zrqn_constants.hpp"
#include "servers/neural_api_server/connection/security_ops.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::neural_api_server {
namespace {

namespace sc = core::secure_channel;

constexpr std::size_t kServerNonceBytes = 32;

const boost::json::value* member(const boost::json::value& value, std::string_view name) {
  const auto* object = value.if_object();
  return object == nullptr ? nullptr : object->if_contains(name);
}

bool all_hex_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

std::string choose_cipher(const boost::json::value& params) {
  if (const auto* preferred = member(params, "preferred_cipher");
      preferred && preferred->is_string()) {
    return std::string(preferred->get_string());
  }
  if (const auto* ciphers = member(params, "ciphers"); ciphers && ciphers->is_array()) {
    for (const auto& cipher : ciphers->get_array()) {
      if (cipher.is_string() && sc::cipher_is_chacha20(cipher.get_string())) {
        return std::string(cipher.get_string());
      }
    }
  }
  return std::string(sc::kCipherNull);
}

std::vector<std::uint8_t> decode_client_nonce(std::string_view text) {
  if (text.size() % 2 == 0 && text.size() > 23 && all_hex_digits(text)) {
    return base::hex_decode_lenient(text);
  }
  if (auto bytes = base::base64_decode(text)) return std::move(*bytes);
  return base::hex_decode_lenient(text);
}

void remember_zrqn_session(ZrqnSessionMap& sessions, ZrqnSession session) {
  const std::string id = session.session_id;
  sessions.insert_or_assign(id, std::move(session));
}

base::Result<boost::json::value> handle_zrqn_negotiate(base::Guarded<ZrqnSessionMap>& sessions,
                                                       const boost::json::value& params) {
  const auto* id_member = member(params, "session_id");
  if (id_member == nullptr || !id_member->is_string()) {
    return base::ErrorChain::because("zrqn.negotiate requires 'session_id' parameter");
  }
  const std::string session_id(id_member->get_string());
  const std::string cipher = choose_cipher(params);
  std::optional<std::vector<std::uint8_t>> client_nonce;
  if (const auto* nonce = member(params, "client_nonce"); nonce && nonce->is_string()) {
    client_nonce = decode_client_nonce(nonce->get_string());
  }
  const bool wants_chacha20 = sc::cipher_is_chacha20(cipher);
  const auto server_nonce = sc::random_bytes(kServerNonceBytes);
  std::string server_nonce_text = base::base64_encode(server_nonce);

  return sessions.write([&](ZrqnSessionMap& map) -> base::Result<boost::json::value> {
    // A negotiation is a use: the session is the last one a new handshake would push out.
    ZrqnSession* found = map.touch(session_id);
    if (found == nullptr) {
      return base::ErrorChain::because("Unknown session_id: " + session_id);
    }
    ZrqnSession& session = *found;
    const bool derive = wants_chacha20 && session.handshake_key && client_nonce;
    if (derive) {
      // The new keys overwrite the old ones in place, so no copy of those is left behind.
      session.session_keys =
          sc::derive_session_keys(*session.handshake_key, *client_nonce, server_nonce);
      session.cipher_active = true;
    } else {
      session.cipher_active = false;
    }
    session.server_nonce = server_nonce_text;
    return boost::json::value(boost::json::object{
        {"allowed", true},
        {"cipher", derive ? sc::kCipherChaCha20Poly1305 : sc::kCipherNull},
        {"server_nonce", server_nonce_text},
    });
  });
}

}  // namespace halvex::neural_api_server
