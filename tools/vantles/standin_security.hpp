#pragma once

// The methods halvex calls on its security vantle (ferrox), served with real cryptography: key
// agreement and challenge answers for the client side of the zrqn handshake, the server side's
// handshake sessions, and ionic bearer tokens. The session functions also serve the handshake
// that any stand-in runs in-process in its zrqn server mode.

#include "standin_crypto.hpp"
#include "standin_options.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::standin {

// A JSON-RPC error answer.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
};

// The result of a method, or its error.
using Answer = boost::system::result<boost::json::value, RpcError>;

inline constexpr std::int64_t kInvalidParams = -32602;

// Helpers of every method family: the -32602 answer, the params as an object (none when they are
// absent or not one) and a string member (none when it is absent or not a string).
RpcError invalid_params(std::string message);
const boost::json::object* object_params(const boost::json::value* params);
std::optional<std::string_view> text_member(const boost::json::object* params,
                                            std::string_view name);

// What a new handshake session gives the server to put in its ServerHello.
struct CreatedSession {
  std::string session_id;
  std::string server_ephemeral_pub;
  std::string challenge;
};

// A checked challenge answer. The key is present when the client proved the X25519 shared secret;
// an answer made from the family seed verifies without one.
struct Verification {
  bool verified = false;
  std::optional<crypto::Key32> session_key;
  Verification() = default;
  Verification(const Verification&) = default;
  Verification& operator=(const Verification&) = default;
  ~Verification() {
    if (session_key) crypto::wipe(*session_key);
  }
};

class SecurityVantle {
 public:
  // The methods served, in the order listings show them.
  static constexpr std::string_view kMethods[] = {
      "x25519_generate_ephemeral", "crypto.x25519_derive_secret", "hmac_sha256",
      "zrqn.session.create",       "zrqn.session.verify",         "auth.issue_ionic",
      "auth.verify_ionic",         "crypto.derive_public_key",    "crypto.sign_ed25519",
  };
  // Handshake sessions waiting for their verification; beyond this the oldest is dropped.
  static constexpr std::size_t kMaxSessions = 4096;

  SecurityVantle(crypto::Ed25519Key signing_key, SignatureEncoding signature_encoding);

  // The answer to one of kMethods, or none when `method` is not one of them.
  std::optional<Answer> call(std::string_view method, const boost::json::value* params);

  CreatedSession create_session(std::string_view client_ephemeral_pub);
  // Checks `client_response` against the session's challenge and ends the session. The challenge
  // and server value, when given, must be the session's own.
  Verification verify_session(std::string_view session_id, std::string_view client_ephemeral_pub,
                              std::string_view client_response,
                              std::optional<std::string_view> server_ephemeral_pub,
                              std::optional<std::string_view> challenge);

  // Ends a session whose handshake broke off before its answer could be checked.
  void end_session(std::string_view session_id);

  // The Ed25519 signing of "crypto.sign_ed25519", also served under other names: `method` is
  // the name a refusal of the params names.
  Answer sign(std::string_view method, const boost::json::value* params) const;

 private:
  struct Session {
    crypto::X25519KeyPair server_keys;
    std::string server_ephemeral_pub;
    crypto::Bytes challenge;
    std::string challenge_text;
    std::list<std::string>::iterator age;  // its place in `order_`
  };

  Answer derive_secret(const boost::json::value* params) const;
  Answer hmac(const boost::json::value* params) const;
  Answer session_create(const boost::json::value* params);
  Answer session_verify(const boost::json::value* params);
  Answer issue_ionic(const boost::json::value* params) const;
  Answer verify_ionic(const boost::json::value* params) const;
  Answer derive_public_key(const boost::json::value* params) const;

  std::map<std::string, Session, std::less<>> sessions_;
  std::list<std::string> order_;  // session ids, oldest first
  crypto::Ed25519Key signing_key_;
  SignatureEncoding signature_encoding_;
};

// The family seed: FAMILY_SEED, else HALVEX_FAMILY_SEED, else FERROX_FAMILY_SEED (the first that
// is set decides), trimmed of white space; none when it is unset or blank. Read on every call.
std::optional<std::string> family_seed();

}  // namespace halvex::standin
