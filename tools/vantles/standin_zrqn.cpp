/*
 * Turns the text of a handshake into checked structs and back, and settles which cipher a
 * connection uses afterwards. Incoming lines pass through one strict record reader, and any
 * failure comes back as an empty optional with no reason attached. Outgoing lines are assembled as
 * JSON text by hand. The negotiation step takes the session set up earlier, picks a cipher from
 * the request, decodes the client's nonce and derives keys, falling back to the null cipher when
 * an ingredient is absent. The functions keep no state between calls, so the caller holds the
 * session and the resulting keys.
 */
#include "standin_zrqn.hpp"

#include "base/json/decode.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/unicode_text.hpp"
#include "core/secure_channel/zrqn_constants.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

namespace halvex::standin {
namespace {

namespace channel = core::secure_channel;

// A name's position here is the index that parse_client_hello reads by, so reordering the list
// means changing those indexes too.
const json::RecordShape kClientHelloShape{
    "struct ClientHello", {"protocol", "version", "client_ephemeral_pub"}, 3};
const json::RecordShape kChallengeResponseShape{
    "struct ChallengeResponse", {"response", "preferred_cipher"}, 1};

// The record's fields out of one trimmed line: one JSON object (or array of the members), no
// member given twice.
std::optional<json::RecordFields> record_line(std::string_view line, const json::RecordShape& shape,
                                              json::Document& document) {
  auto read = json::read_document(base::trim_unicode_white_space(line),
                                  {json::kDefaultMaxBytes, json::Duplicates::kRecord});
  if (!read) return std::nullopt;
  // The document belongs to the caller, so it outlives the returned fields, which are read after
  // this function has ended.
  document = std::move(*read);
  if (!json::no_duplicate(document, "")) return std::nullopt;
  auto fields = json::record_fields(document.value, shape);
  if (!fields) return std::nullopt;
  return std::move(*fields);
}

// A missing member and one of another type both give nullopt. The text is copied, so it can
// outlive the caller's local document.
std::optional<std::string> required_text(const json::RecordFields& fields, std::size_t index) {
  const auto* member = fields.get(index);
  if (!member || !member->is_string()) return std::nullopt;
  return std::string(member->get_string());
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks the text two characters at a time and keeps each pair that reads as a byte in base 16
// ("+" and one digit included); every other pair is skipped.
crypto::Bytes lenient_hex_pairs(std::string_view text) {
  crypto::Bytes out;
  // Pairs start at even offsets and never realign after a bad one: "a1-b2" is read as "a1" and
  // "-b", the last "2" has no partner, and only 0xa1 is kept.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high >= 0 && low >= 0) {
      out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    } else if (text[i] == '+' && low >= 0) {
      out.push_back(static_cast<std::uint8_t>(low));
    }
  }
  return out;
}

}  // namespace

std::optional<ClientHello> parse_client_hello(std::string_view line) {
  json::Document document;
  const auto fields = record_line(line, kClientHelloShape, document);
  if (!fields) return std::nullopt;
  auto protocol = required_text(*fields, 0);
  auto client = required_text(*fields, 2);
  const auto* version = fields->get(1);
  if (!protocol || !client || !version) return std::nullopt;
  const auto number = json::get_int<std::uint8_t>(*version);
  // A well-formed hello for another protocol gives the same empty result as a malformed line. The
  // version is passed on without being compared to the server's own.
  if (!number || *protocol != channel::kProtocolName) return std::nullopt;
  return ClientHello{std::move(*protocol), *number, std::move(*client)};
}

std::optional<ChallengeResponse> parse_challenge_response(std::string_view line) {
  json::Document document;
  const auto fields = record_line(line, kChallengeResponseShape, document);
  if (!fields) return std::nullopt;
  auto response = required_text(*fields, 0);
  if (!response) return std::nullopt;
  // The null cipher is set first, so a response that leaves out the preference still carries a
  // name.
  ChallengeResponse out{std::move(*response), std::string(channel::kCipherNull)};
  if (const auto* cipher = fields->optional(1)) {
    // A preference of the wrong type rejects the whole line instead of falling back to the
    // default.
    if (!cipher->is_string()) return std::nullopt;
    out.preferred_cipher = std::string(cipher->get_string());
  }
  return out;
}

std::string server_hello_line(const CreatedSession& session) {
  std::string out = R"({"version":)";
  json::write_uint(out, channel::kProtocolVersion);
  out += R"(,"server_ephemeral_pub":)";
  json::write_string(out, session.server_ephemeral_pub);
  out += R"(,"challenge":)";
  json::write_string(out, session.challenge);
  out += R"(,"session_id":)";
  json::write_string(out, session.session_id);
  out += "}\n";
  return out;
}

std::string handshake_complete_line(std::string_view cipher, std::string_view session_id) {
  std::string out = R"({"cipher":)";
  json::write_string(out, cipher);
  out += R"(,"session_id":)";
  json::write_string(out, session_id);
  out += "}\n";
  return out;
}

std::string handshake_error_line(std::string_view error, std::string_view reason) {
  std::string out = R"({"error":)";
  json::write_string(out, error);
  out += R"(,"reason":)";
  json::write_string(out, reason);
  out += "}\n";
  return out;
}

// The result may be a view of the argument itself, so it must not outlive the caller's string.
std::string_view handshake_cipher(std::string_view preferred_cipher) {
  return crypto::cipher_is_chacha20(preferred_cipher) ? preferred_cipher : channel::kCipherNull;
}

std::string choose_cipher(const boost::json::value& params) {
  const auto* object = params.if_object();
  if (!object) return std::string(channel::kCipherNull);
  // A string here wins even if it is no ChaCha20 name: "ciphers" is then not looked at, and
  // negotiate ends up with the null cipher.
  if (const auto* preferred = object->if_contains("preferred_cipher");
      preferred && preferred->is_string()) {
    return std::string(preferred->get_string());
  }
  if (const auto* ciphers = object->if_contains("ciphers"); ciphers && ciphers->is_array()) {
    for (const auto& cipher : ciphers->get_array()) {
      if (cipher.is_string() && crypto::cipher_is_chacha20(cipher.get_string())) {
        return std::string(cipher.get_string());
      }
    }
  }
  return std::string(channel::kCipherNull);
}

crypto::Bytes decode_client_nonce(std::string_view text) {
  const bool all_hex = text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  // Hex is tried before base64 because hex digits are also base64 characters: 24 of them mean 12
  // bytes here but would decode as 18 in base64. Shorter hex text goes to base64 first.
  if (all_hex && text.size() % 2 == 0 && text.size() > 23) return lenient_hex_pairs(text);
  if (auto bytes = crypto::base64_decode(text)) return std::move(*bytes);
  return lenient_hex_pairs(text);
}

boost::system::result<Negotiated, RpcError> negotiate(const ZrqnSession* session,
                                                      const boost::json::value* params,
                                                      const ZrqnScript& knobs) {
  // A scripted error comes before all other checks, so it is returned even without parameters or a
  // session.
  if (knobs.negotiate_error) return RpcError{kInvalidParams, *knobs.negotiate_error};
  const auto* object = params ? params->if_object() : nullptr;
  const auto* id = object ? object->if_contains("session_id") : nullptr;
  // Null params, params that are not an object and a missing id all end here. Past this point
  // params and object are known to be non-null, which the dereferences below rely on.
  if (!id || !id->is_string()) {
    return RpcError{kInvalidParams, "zrqn.negotiate requires 'session_id' parameter"};
  }
  const std::string_view session_id = id->get_string();
  const bool chacha = !knobs.null_cipher && crypto::cipher_is_chacha20(choose_cipher(*params));
  std::optional<crypto::Bytes> client_nonce;
  if (const auto* nonce = object->if_contains("client_nonce"); nonce && nonce->is_string()) {
    client_nonce = decode_client_nonce(nonce->get_string());
  }
  const auto server_nonce = crypto::random_bytes(32);
  if (!session || session->id != session_id) {
    return RpcError{kInvalidParams, fmt::format("Unknown session_id: {}", session_id)};
  }
  Negotiated out;
  // Lacking a ChaCha20 choice, a handshake key or a string nonce is not an error: the request is
  // still granted, without keys.
  if (chacha && session->handshake_key && client_nonce) {
    out.keys = crypto::derive_session_keys(*session->handshake_key, *client_nonce, server_nonce);
  }
  boost::json::object result;
  result["allowed"] = true;
  // The name follows from whether keys exist, so the answer cannot announce encryption that the
  // caller has no keys for.
  result["cipher"] = out.keys ? channel::kCipherChaCha20Poly1305 : channel::kCipherNull;
  // This must be the same nonce that went into the key derivation, or the client could not arrive
  // at the same keys.
  result["server_nonce"] = crypto::base64_encode(server_nonce);
  out.result = std::move(result);
  return out;
}

}  // namespace halvex::standin
