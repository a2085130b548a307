/*
 * Puts the questions of the connection handshake into calls and reads the answers strictly. The
 * two zrqn functions each build an AtomicClient for the given endpoint, send one JSON object and
 * return typed values or a security provider error; the values from zrqn_session_create are the
 * ones zrqn_session_verify is later given back. decode_mito_tag goes through the capability
 * handlers instead and folds a failed call into its verdict. A yes has to be the boolean true, so
 * a missing or wrongly typed member counts as a no.
 */
#include "servers/neural_api_server/connection/security_ops.hpp"

#include "base/encoding.hpp"
#include "core/secure_channel/atomic_client.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <openssl/crypto.h>

#include <utility>

namespace halvex::neural_api_server {
namespace {

namespace asio = boost::asio;
using core::secure_channel::AtomicClient;
using core::secure_channel::ZrqnError;

// The family seed stays with the security vantle: the server names it, it never holds it.
constexpr std::string_view kFamilySeedRef = "env:FAMILY_SEED";

// Null covers three cases: the value is no object, the member is absent, or it is not a string.
// The result points into `value` and is valid while that lives.
const boost::json::string* string_member(const boost::json::value& value, std::string_view name) {
  const auto* object = value.if_object();
  if (object == nullptr) return nullptr;
  const auto* member = object->if_contains(name);
  return member == nullptr ? nullptr : member->if_string();
}

}  // namespace

asio::awaitable<boost::system::result<ZrqnSessionCreated, ZrqnError>> zrqn_session_create(
    types::TransportEndpoint socket, std::string client_ephemeral_pub) {
  const auto vantle = AtomicClient::from_endpoint(std::move(socket));
  // Members in ascending order of their names.
  boost::json::value params = boost::json::object{
      {"client_ephemeral_pub", std::move(client_ephemeral_pub)},
      {"family_seed_ref", kFamilySeedRef},
  };
  std::string method = "zrqn.session.create";
  auto answer = co_await vantle.call(std::move(method), std::move(params));
  if (!answer) co_return ZrqnError::security_provider_error(answer.error().message());

  ZrqnSessionCreated created;
  // The order of this table decides which member an error names. An answer holding just session_id
  // fails with "missing server_ephemeral_pub", although challenge is missing too.
  const std::pair<std::string_view, std::string*> members[] = {
      {"session_id", &created.session_id},
      {"server_ephemeral_pub", &created.server_ephemeral_pub},
      {"challenge", &created.challenge},
  };
  for (const auto& [name, target] : members) {
    const auto* text = string_member(*answer, name);
    if (text == nullptr) {
      co_return ZrqnError::security_provider_error("missing " + std::string(name) +
                                                   " in zrqn.session.create response");
    }
    *target = std::string(*text);
  }
  co_return created;
}

asio::awaitable<boost::system::result<ZrqnVerdict, ZrqnError>> zrqn_session_verify(
    types::TransportEndpoint socket, ZrqnVerifyRequest request) {
  const auto vantle = AtomicClient::from_endpoint(std::move(socket));
  boost::json::value params = boost::json::object{
      {"challenge", std::move(request.challenge)},
      {"client_ephemeral_pub", std::move(request.client_ephemeral_pub)},
      {"client_response", std::move(request.client_response)},
      {"server_ephemeral_pub", std::move(request.server_ephemeral_pub)},
      {"session_id", std::move(request.session_id)},
  };
  std::string method = "zrqn.session.verify";
  auto answer = co_await vantle.call(std::move(method), std::move(params));
  if (!answer) co_return ZrqnError::security_provider_error(answer.error().message());

  // Starts as not verified and without a key. An answer that is no object, or whose "verified" is
  // 1 or "true", leaves it so: the result is a refusal and not an error.
  ZrqnVerdict verdict;
  if (const auto* object = answer->if_object()) {
    if (const auto* verified = object->if_contains("verified")) {
      verdict.verified = verified->is_bool() && verified->get_bool();
    }
  }
  // Looked up again through a mutable pointer, because the key text is overwritten in place below.
  // The key is read whatever "verified" says, so a caller must test `verified` before using it.
  if (auto* object = answer->if_object()) {
    if (auto* member = object->if_contains("session_key");
        member != nullptr && member->is_string()) {
      auto& key_text = member->get_string();
      // Decoding has to come before the cleanse, which wipes the text it reads from. A text that
      // does not decode leaves session_key empty and does not change `verified`.
      verdict.session_key = handshake_key_from_hex(key_text);
      // The answer's copy of the key goes no further.
      OPENSSL_cleanse(key_text.data(), key_text.size());
    }
  }
  co_return verdict;
}

std::optional<HandshakeKey> handshake_key_from_hex(std::string_view text) {
  // Decodes straight into the optional's own array, so no temporary array holds a second copy of
  // the key. 64 digits fill the 32 bytes; 62 digits make 31 and give none.
  std::optional<HandshakeKey> key(std::in_place);
  if (!base::hex_decode_lenient_exact(text, *key)) {
    // A failed decode may have filled part of the array, and reset() does not overwrite it, so the
    // bytes are wiped first.
    OPENSSL_cleanse(key->data(), key->size());
    key.reset();
  }
  return key;
}

std::string mito_tag_text(std::span<const std::uint8_t, 32> tag) { return base::hex_encode(tag); }

asio::awaitable<MitoTagVerdict> decode_mito_tag(
    const capability_handlers::CapabilityHandlers& handlers, std::string tag_hex) {
  boost::json::value params = boost::json::object{
      {"args", boost::json::object{{"tag", std::move(tag_hex)}}},
      {"capability", "crypto.decode_mito_tag"},
  };
  auto outcome = co_await capability_handlers::handle_capability_call(handlers, std::move(params));
  // A call that failed says nothing about the tag. It stays apart from Rejected and keeps the
  // error's text, so the caller can tell the two apart.
  if (!outcome.result) {
    co_return MitoTagVerdict{MitoTagVerdict::Kind::Unavailable, outcome.result.error().message()};
  }
  // The document is moved into a local because `object` and `valid` point into it.
  const boost::json::value verdict = std::move(*outcome.result).document();
  const auto* object = verdict.if_object();
  const auto* valid = object == nullptr ? nullptr : object->if_contains("valid");
  if (valid != nullptr && valid->is_bool() && valid->get_bool()) {
    co_return MitoTagVerdict{MitoTagVerdict::Kind::Accepted, {}};
  }
  co_return MitoTagVerdict{MitoTagVerdict::Kind::Rejected, {}};
}

}  // namespace halvex::neural_api_server
