/*
 * Answers the JSON-RPC methods for key agreement, HMAC, handshake sessions and signed tokens.
 * `call` picks a handler by method name, and the handlers read their params through
 * `object_params` and `text_member`, turning a bad one into an `invalid_params` answer. The
 * session methods wrap `create_session`, which stores a key pair and a challenge, and
 * `verify_session`, which takes them out again, so a session can be checked only once. `sessions_`
 * finds a session by id while `order_` keeps the ids by age; the two must change together. Tokens,
 * plain signatures and the reported public key share one signing key.
 */
#include "standin_security.hpp"

#include "base/json/decode.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/unicode_text.hpp"
#include "host/env_settings.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <chrono>

namespace halvex::standin {
namespace {

// The ionic token header: Ed25519 signatures over "header.payload".
constexpr std::string_view kIonicHeader = R"({"alg":"EdDSA","typ":"ionic"})";

// A 32-byte X25519 value written in standard base64.
std::optional<crypto::Key32> x25519_value(std::optional<std::string_view> text) {
  // Passing an absent member through as none lets callers refuse a missing value and a malformed
  // one with the same check.
  if (!text) return std::nullopt;
  return crypto::key32(crypto::base64_decode(*text));
}

// The HMAC key of "hmac_sha256": 64 hexadecimal digits are the 32 bytes they spell (a shared
// secret as "crypto.x25519_derive_secret" writes it); any other text is keyed by its own bytes.
crypto::Bytes hmac_key(std::string_view text) {
  if (text.size() == 64) {
    // A text of 64 characters that are not all hexadecimal digits falls through and is keyed by
    // its characters, as is a short one: "ab" gives the two bytes 0x61 0x62.
    if (auto bytes = crypto::hex_decode(text)) return std::move(*bytes);
  }
  return crypto::Bytes(text.begin(), text.end());
}

// The HMAC message: canonical standard base64 (a challenge) stands for its bytes; any other
// text for its own bytes.
crypto::Bytes hmac_data(std::string_view text) {
  // The decoding is tried on any text, so "abcd" stands for the three bytes 69 b7 1d and not for
  // its four letters.
  if (auto bytes = crypto::base64_decode(text)) return std::move(*bytes);
  return crypto::Bytes(text.begin(), text.end());
}

// The one text form of a MAC here, used both for the "hmac_sha256" answer and for the expected
// answers in `verify_session`: 32 bytes become 44 base64 characters. Changing the encoding in one
// place only would make the two disagree.
std::string mac_text(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  auto mac = crypto::hmac_sha256(key, data);
  std::string text = crypto::base64_encode(mac);
  crypto::wipe(mac);
  return text;
}

boost::json::object verified(bool value) {
  boost::json::object result;
  result["verified"] = value;
  return result;
}

// A token that fails a check is a normal result with "valid" false; only a missing or non-string
// "token" param becomes an RPC error.
boost::json::object invalid_token() {
  boost::json::object result;
  result["valid"] = false;
  return result;
}

}  // namespace

RpcError invalid_params(std::string message) {
  return RpcError{kInvalidParams, std::move(message)};
}

const boost::json::object* object_params(const boost::json::value* params) {
  return params ? params->if_object() : nullptr;
}

// The view points into `params` and copies nothing, so it must not outlive the request's JSON
// value.
std::optional<std::string_view> text_member(const boost::json::object* params,
                                            std::string_view name) {
  if (!params) return std::nullopt;
  const auto* member = params->if_contains(name);
  if (!member || !member->is_string()) return std::nullopt;
  return std::string_view(member->get_string());
}

std::optional<std::string> family_seed() {
  for (const char* name : {"FAMILY_SEED", "HALVEX_FAMILY_SEED", "FERROX_FAMILY_SEED"}) {
    auto value = host::env_text(name);
    if (!value) continue;
    const auto trimmed = base::trim_unicode_white_space(*value);
    // A variable that is set but blank ends the search: with FAMILY_SEED set to spaces, a filled
    // HALVEX_FAMILY_SEED is not looked at.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

SecurityVantle::SecurityVantle(crypto::Ed25519Key signing_key, SignatureEncoding signature_encoding)
    : signing_key_(std::move(signing_key)), signature_encoding_(signature_encoding) {}

// An empty optional means the name is unknown here, while a refusal of the params is an `Answer`
// holding an error. A new method needs a branch here and an entry in `kMethods`, which the
// listings use.
std::optional<Answer> SecurityVantle::call(std::string_view method,
                                           const boost::json::value* params) {
  if (method == "x25519_generate_ephemeral") {
    // The pair is not kept: the caller holds the secret key and hands it back as "secret_key" to
    // "crypto.x25519_derive_secret".
    const auto pair = crypto::x25519_generate();
    boost::json::object result;
    result["public_key"] = crypto::base64_encode(pair.public_key);
    result["secret_key"] = crypto::base64_encode(pair.private_key);
    return Answer(std::move(result));
  }
  if (method == "crypto.x25519_derive_secret") return derive_secret(params);
  if (method == "hmac_sha256") return hmac(params);
  if (method == "zrqn.session.create") return session_create(params);
  if (method == "zrqn.session.verify") return session_verify(params);
  if (method == "auth.issue_ionic") return issue_ionic(params);
  if (method == "auth.verify_ionic") return verify_ionic(params);
  if (method == "crypto.derive_public_key") return derive_public_key(params);
  if (method == "crypto.sign_ed25519") return sign(method, params);
  return std::nullopt;
}

Answer SecurityVantle::derive_secret(const boost::json::value* params) const {
  const auto* object = object_params(params);
  auto secret_key = x25519_value(text_member(object, "secret_key"));
  if (!secret_key) return invalid_params("secret_key must be standard base64 of 32 bytes");
  const auto peer_public = x25519_value(text_member(object, "peer_public"));
  if (!peer_public) {
    // From here on the decoded secret key exists, so each way out has to wipe it first.
    crypto::wipe(*secret_key);
    return invalid_params("peer_public must be standard base64 of 32 bytes");
  }
  auto shared = crypto::x25519_shared_secret(*secret_key, *peer_public);
  crypto::wipe(*secret_key);
  if (!shared) return invalid_params("peer_public is not a usable X25519 public key");
  boost::json::object result;
  // Hexadecimal of 32 bytes is 64 digits, which `hmac_key` turns back into the same 32 bytes. A
  // client can therefore pass this text as "key" and the challenge text as "data" to "hmac_sha256"
  // and get the answer `verify_session` expects.
  result["shared_secret"] = crypto::hex_encode(*shared);
  crypto::wipe(*shared);
  return result;
}

Answer SecurityVantle::hmac(const boost::json::value* params) const {
  const auto* object = object_params(params);
  const auto key = text_member(object, "key");
  const auto data = text_member(object, "data");
  if (!key || !data) return invalid_params("hmac_sha256 requires string 'key' and 'data'");
  auto key_bytes = hmac_key(*key);
  boost::json::object result;
  result["hmac"] = mac_text(key_bytes, hmac_data(*data));
  crypto::wipe(key_bytes);
  return result;
}

CreatedSession SecurityVantle::create_session(std::string_view client_ephemeral_pub) {
  // The client's value is only needed at verification, where the relay hands it over again.
  (void)client_ephemeral_pub;
  // Makes room before adding: at 4096 sessions the oldest goes, leaving 4095 and then 4096 again.
  // The map entry is erased first because its id is read from the front of the list, which
  // `pop_front` destroys.
  while (sessions_.size() >= kMaxSessions) {
    sessions_.erase(order_.front());
    order_.pop_front();
  }
  CreatedSession created;
  const auto id_bytes = crypto::random_bytes(16);
  created.session_id = crypto::hex_encode(id_bytes);
  Session session;
  session.server_keys = crypto::x25519_generate();
  // The texts are kept exactly as sent, since `verify_session` compares them as strings with what
  // the caller repeats.
  session.server_ephemeral_pub = crypto::base64_encode(session.server_keys.public_key);
  session.challenge = crypto::random_bytes(32);
  session.challenge_text = crypto::base64_encode(session.challenge);
  created.server_ephemeral_pub = session.server_ephemeral_pub;
  created.challenge = session.challenge_text;
  order_.push_back(created.session_id);
  // List iterators stay valid while other elements come and go, so the session can later leave
  // `order_` without a search.
  session.age = std::prev(order_.end());
  sessions_.insert_or_assign(created.session_id, std::move(session));
  return created;
}

Verification SecurityVantle::verify_session(std::string_view session_id,
                                            std::string_view client_ephemeral_pub,
                                            std::string_view client_response,
                                            std::optional<std::string_view> server_ephemeral_pub,
                                            std::optional<std::string_view> challenge) {
  Verification outcome;
  const auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return outcome;
  // One verification per session, whatever its result: a challenge is never answered twice.
  Session session = std::move(found->second);
  order_.erase(session.age);
  sessions_.erase(found);
  // Values the caller left out are not compared; a given one that differs refuses the answer
  // before any MAC is computed.
  if ((server_ephemeral_pub && *server_ephemeral_pub != session.server_ephemeral_pub) ||
      (challenge && *challenge != session.challenge_text)) {
    return outcome;
  }
  if (const auto client_public = x25519_value(client_ephemeral_pub)) {
    if (auto shared =
            crypto::x25519_shared_secret(session.server_keys.private_key, *client_public)) {
      const std::string expected = mac_text(*shared, session.challenge);
      // The response is compared as text, so it must be the same base64 that `mac_text` writes.
      if (crypto::equal_constant_time(client_response, expected)) {
        outcome.verified = true;
        // The outcome takes its own copy of the key, because `shared` is wiped just below whether
        // or not the answer matched.
        outcome.session_key = *shared;
      }
      crypto::wipe(*shared);
      if (outcome.verified) return outcome;
    }
  }
  // Reached when the client's key cannot be used or its answer does not match the shared secret.
  // An answer keyed by the family seed's own bytes can still verify, but then `session_key` stays
  // empty.
  if (auto seed = family_seed()) {
    const std::string expected = mac_text(crypto::as_bytes(*seed), session.challenge);
    crypto::wipe({reinterpret_cast<std::uint8_t*>(seed->data()), seed->size()});
    outcome.verified = crypto::equal_constant_time(client_response, expected);
  }
  return outcome;
}

void SecurityVantle::end_session(std::string_view session_id) {
  // An id that is unknown, dropped for age or already verified is ignored. The list entry goes
  // first because its iterator is stored in the map entry.
  if (const auto found = sessions_.find(session_id); found != sessions_.end()) {
    order_.erase(found->second.age);
    sessions_.erase(found);
  }
}

Answer SecurityVantle::session_create(const boost::json::value* params) {
  const auto client = text_member(object_params(params), "client_ephemeral_pub");
  if (!client) return invalid_params("zrqn.session.create requires string 'client_ephemeral_pub'");
  const CreatedSession created = create_session(*client);
  boost::json::object result;
  result["session_id"] = created.session_id;
  result["server_ephemeral_pub"] = created.server_ephemeral_pub;
  result["challenge"] = created.challenge;
  return result;
}

Answer SecurityVantle::session_verify(const boost::json::value* params) {
  const auto* object = object_params(params);
  const auto session_id = text_member(object, "session_id");
  const auto response = text_member(object, "client_response");
  if (!session_id || !response) {
    return invalid_params("zrqn.session.verify requires string 'session_id' and 'client_response'");
  }
  // A missing client key is not refused here: it goes on as empty text, and an answer made from
  // the family seed can still verify.
  const auto client = text_member(object, "client_ephemeral_pub").value_or(std::string_view());
  const Verification outcome =
      verify_session(*session_id, client, *response, text_member(object, "server_ephemeral_pub"),
                     text_member(object, "challenge"));
  boost::json::object result = verified(outcome.verified);
  // Present only when the X25519 answer matched, so a caller must be ready for "verified" true
  // without a "session_key".
  if (outcome.session_key) result["session_key"] = crypto::hex_encode(*outcome.session_key);
  return result;
}

Answer SecurityVantle::issue_ionic(const boost::json::value* params) const {
  const auto* object = object_params(params);
  const auto* claims = object ? object->if_contains("claims") : nullptr;
  if (!claims || !claims->is_object()) {
    return invalid_params("auth.issue_ionic requires an object 'claims'");
  }
  std::string token = crypto::base64url_encode(crypto::as_bytes(kIonicHeader));
  token += '.';
  token += crypto::base64url_encode(crypto::as_bytes(json::to_text(*claims)));
  // The signature covers the encoded text "header.payload", so it has to be made before the second
  // dot is added. The claims are signed as given, without a look at "exp" or "sub".
  const auto signature = signing_key_.sign(token);
  token += '.';
  token += crypto::base64url_encode(signature);
  boost::json::object result;
  result["token"] = std::move(token);
  return result;
}

Answer SecurityVantle::verify_ionic(const boost::json::value* params) const {
  const auto token = text_member(object_params(params), "token");
  if (!token) return invalid_params("auth.verify_ionic requires string 'token'");
  const auto first = token->find('.');
  const auto second = first == std::string_view::npos ? first : token->find('.', first + 1);
  // Exactly two dots are required. In "aa.bb.cc" they stand at 2 and 5: the signed text is
  // "aa.bb", the payload is the 2 characters from 3, and the signature starts at 6.
  if (second == std::string_view::npos || token->find('.', second + 1) != std::string_view::npos) {
    return invalid_token();
  }
  const auto signature = crypto::base64url_decode(token->substr(second + 1));
  // The signature is checked over the text as received, before the payload is decoded, so claims
  // are read only from a payload this key has signed.
  if (!signature || !signing_key_.verify(token->substr(0, second), *signature)) {
    return invalid_token();
  }
  const auto payload = crypto::base64url_decode(token->substr(first + 1, second - first - 1));
  if (!payload) return invalid_token();
  auto claims =
      json::read(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!claims || !claims->is_object()) return invalid_token();
  const auto& object = claims->get_object();
  // A token without "exp", or with null or 0 there, does not expire; a value that cannot be read
  // as an unsigned integer makes it invalid. With "exp" 1000 it holds at second 1000 and fails at
  // 1001. The test for a positive `now` keeps a clock before 1970 from turning into a huge
  // unsigned number.
  if (const auto* exp = object.if_contains("exp"); exp && !exp->is_null()) {
    const auto expiry = json::get_int<std::uint64_t>(*exp);
    if (!expiry) return invalid_token();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The second of expiry itself still counts, as the method gate reads it.
    if (*expiry != 0 && now > 0 && static_cast<std::uint64_t>(now) > *expiry) {
      return invalid_token();
    }
  }
  boost::json::object result;
  result["valid"] = true;
  const auto* sub = object.if_contains("sub");
  // A valid token always answers with a "sub" member, null when the claim is absent or not a
  // string.
  result["sub"] = sub && sub->is_string() ? *sub : boost::json::value(nullptr);
  return result;
}

// The same key for every purpose: the stand-in has one signing key, so what a caller caches is
// the key that verifies what this stand-in signs.
Answer SecurityVantle::derive_public_key(const boost::json::value* params) const {
  // The purpose must be given, but its value does not affect the answer.
  if (!text_member(object_params(params), "purpose")) {
    return invalid_params("crypto.derive_public_key requires a string 'purpose'");
  }
  boost::json::object result;
  result["public_key"] = crypto::hex_encode(signing_key_.public_key());
  return result;
}

Answer SecurityVantle::sign(std::string_view method, const boost::json::value* params) const {
  const auto* object = object_params(params);
  auto message = text_member(object, "message");
  // "data" counts only when "message" is absent or not a string. Either way the text's own bytes
  // are signed, with no base64 or hexadecimal decoding.
  if (!message) message = text_member(object, "data");
  if (!message) {
    return invalid_params(fmt::format("{} requires a string 'message' (or 'data')", method));
  }
  const crypto::Bytes signature = signing_key_.sign(*message);
  boost::json::object result;
  // The configured encoding applies to the signature alone; the public key is hexadecimal in both
  // cases.
  result["signature"] = signature_encoding_ == SignatureEncoding::kHex
                            ? crypto::hex_encode(signature)
                            : crypto::base64_encode(signature);
  result["public_key"] = crypto::hex_encode(signing_key_.public_key());
  return result;
}

}  // namespace halvex::standin
