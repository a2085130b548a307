#include "core/secure_channel/zrqn_client.hpp"

#include "base/asio/deadline.hpp"
#include "base/encoding.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "core/secure_channel/crypto.hpp"
#include "core/secure_channel/handshake_messages.hpp"
#include "core/secure_channel/internal/consumer.hpp"
#include "core/secure_channel/zrqn_config.hpp"
#include "core/secure_channel/zrqn_constants.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::core::secure_channel {
namespace {

namespace asio = boost::asio;

// The security vantle does the key agreement; each of its calls gets the usual limit, inside the
// handshake's own.
constexpr auto kSecurityVantleTimeout = std::chrono::seconds(30);
constexpr std::size_t kClientNonceBytes = 32;

using Outcome = boost::system::result<ZrqnClientOutcome, ZrqnError>;
using HandshakeKey = std::array<std::uint8_t, kSessionKeyBytes>;

// A text that must not outlive its use in readable memory: the security vantle's secret key, the
// shared secret. Wiped when it goes.
struct SecretText {
  std::string text;
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

struct WipedKey {
  HandshakeKey bytes{};
  ~WipedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The string member `name` of an object result.
const boost::json::string* string_member(const boost::json::value& value, std::string_view name) {
  const auto* object = value.if_object();
  if (object == nullptr) return nullptr;
  const auto* member = object->if_contains(name);
  return member == nullptr ? nullptr : member->if_string();
}

// The security vantle names its answer either after what it is or plainly "result".
const boost::json::string* answer_member(const boost::json::value& value, std::string_view name) {
  if (const auto* named = string_member(value, name)) return named;
  return string_member(value, "result");
}

// The handshake key from the shared-secret text, read as hexadecimal two characters at a time
// from its start. Pairs that are no hexadecimal byte are skipped rather than refused, and a pair
// may also be a plus sign and one digit, as the security vantles have always written it; only a
// text that yields exactly 32 bytes gives a key.
std::optional<WipedKey> handshake_key_from(std::string_view shared_secret) {
  WipedKey key;
  if (!base::hex_decode_lenient_exact(shared_secret, key.bytes)) return std::nullopt;
  return key;
}

// One call to the security vantle, its failure labelled with the step.
asio::awaitable<boost::system::result<boost::json::value, ZrqnError>> ask_security_vantle(
    const AtomicClient& vantle, std::string method, boost::json::value params,
    std::string_view step) {
  auto answer = co_await vantle.call(std::move(method), std::move(params));
  if (!answer) {
    co_return ZrqnError::security_provider_error(std::string(step) + answer.error().message());
  }
  co_return std::move(*answer);
}

// Phase 2 leaves these behind for Phase 3.
struct Phase2 {
  std::string session_id;
  SecretText shared_secret;
};

template <class Socket>
asio::awaitable<boost::system::result<void, ZrqnError>> run_phase2(
    ipc::IpcStream& stream, HandshakeReader<LineExactSocket<Socket>>& reader, Phase2& out) {
  auto endpoint = security_provider_endpoint();
  if (!endpoint) co_return ZrqnError::security_provider_not_found();
  const auto vantle =
      AtomicClient::from_endpoint(std::move(*endpoint)).with_timeout(kSecurityVantleTimeout);

  std::string keygen_method = "x25519_generate_ephemeral";
  boost::json::value keygen_params = boost::json::object{};
  auto keypair = co_await ask_security_vantle(vantle, std::move(keygen_method),
                                              std::move(keygen_params), "keygen: ");
  if (!keypair) co_return keypair.error();
  const auto* public_key = string_member(*keypair, "public_key");
  if (public_key == nullptr) co_return ZrqnError::protocol("missing public_key");
  const auto* secret_key_member = string_member(*keypair, "secret_key");
  if (secret_key_member == nullptr) co_return ZrqnError::protocol("missing secret_key");
  // The secret key goes back to the security vantle and nowhere else.
  SecretText secret_key;
  secret_key.text = std::string(*secret_key_member);
  auto hello =
      write_client_hello_line(ClientHello{.client_ephemeral_pub = std::string(*public_key)});
  if (!hello) co_return hello.error();
  if (auto sent = co_await write_handshake_line(stream, *hello); !sent) co_return sent.error();

  auto server_hello = co_await read_server_hello(reader);
  if (!server_hello) co_return server_hello.error();

  std::string derive_method = "crypto.x25519_derive_secret";
  boost::json::value derive_params = boost::json::object{
      {"secret_key", secret_key.text}, {"peer_public", server_hello->server_ephemeral_pub}};
  auto derived = co_await ask_security_vantle(vantle, std::move(derive_method),
                                              std::move(derive_params), "derive: ");
  if (!derived) co_return derived.error();
  const auto* shared_secret = answer_member(*derived, "shared_secret");
  if (shared_secret == nullptr) co_return ZrqnError::protocol("missing shared_secret from derive");
  out.shared_secret.text = std::string(*shared_secret);

  std::string hmac_method = "hmac_sha256";
  boost::json::value hmac_params =
      boost::json::object{{"key", out.shared_secret.text}, {"data", server_hello->challenge}};
  auto mac = co_await ask_security_vantle(vantle, std::move(hmac_method), std::move(hmac_params),
                                          "hmac: ");
  if (!mac) co_return mac.error();
  const auto* mac_text = answer_member(*mac, "hmac");
  if (mac_text == nullptr) co_return ZrqnError::protocol("missing hmac from response");

  auto response = write_challenge_response_line(
      ChallengeResponse{.response = std::string(*mac_text),
                        .preferred_cipher = std::string(kCipherChaCha20Poly1305)});
  if (!response) co_return response.error();
  if (auto sent = co_await write_handshake_line(stream, *response); !sent) co_return sent.error();

  auto complete = co_await read_handshake_complete(reader);
  if (!complete) co_return complete.error();
  // The cipher the server echoes here decides nothing; Phase 3 does.
  out.session_id = std::move(complete->session_id);
  co_return boost::system::result<void, ZrqnError>{};
}

// How Phase 3 ended: keys, or the reason to stay in plain lines.
using Phase3 = boost::system::result<SessionKeys, ZrqnError>;

template <class Socket>
asio::awaitable<Phase3> run_phase3(ipc::IpcStream& stream,
                                   HandshakeReader<LineExactSocket<Socket>>& reader,
                                   const std::string& session_id, const HandshakeKey& key) {
  const auto client_nonce = random_bytes(kClientNonceBytes);
  // Members in ascending order of their names, at every level.
  const boost::json::value request = boost::json::object{
      {"jsonrpc", "2.0"},
      {"method", "zrqn.negotiate"},
      {"params", boost::json::object{{"session_id", session_id},
                                     {"preferred_cipher", kCipherChaCha20Poly1305},
                                     {"client_nonce", base::base64_encode(client_nonce)},
                                     {"bond_type", "Covalent"}}},
      {"id", 1}};
  const std::string line = json::to_sorted_text(request) + "\n";
  if (auto sent = co_await write_handshake_line(stream, line); !sent) co_return sent.error();

  auto answer_line = co_await detail::read_answer_line(reader);
  if (!answer_line) co_return answer_line.error();
  auto answer = json::read(base::trim_unicode_white_space(*answer_line));
  if (!answer) {
    co_return ZrqnError::protocol("parse negotiate response: " + answer.error().message);
  }

  const auto* object = answer->if_object();
  const boost::json::value* result = object == nullptr ? nullptr : object->if_contains("result");
  if (result == nullptr || result->is_null()) {
    std::string reason = "unknown error";
    if (const auto* error = object == nullptr ? nullptr : object->if_contains("error")) {
      if (const auto* message = string_member(*error, "message")) reason = std::string(*message);
    }
    co_return ZrqnError::protocol("negotiate rejected: " + reason);
  }

  const auto* cipher = string_member(*result, "cipher");
  if (!cipher_is_chacha20(cipher == nullptr ? kCipherNull : std::string_view(*cipher))) {
    co_return ZrqnError::protocol("server responded with null cipher");
  }

  const auto* server_nonce_text = string_member(*result, "server_nonce");
  if (server_nonce_text == nullptr) co_return ZrqnError::protocol("missing server_nonce");
  auto server_nonce = base::base64_decode(*server_nonce_text);
  if (!server_nonce) {
    server_nonce = base::hex_decode(*server_nonce_text);
    if (!server_nonce) {
      co_return ZrqnError::protocol("decode server_nonce: " + server_nonce.error().message);
    }
  }
  co_return derive_session_keys(key, client_nonce, *server_nonce);
}

// Plain lines (no keys) or encrypted frames (keys) from here on, or the handshake's failure.
using Channel = boost::system::result<std::optional<SessionKeys>, ZrqnError>;

template <class Socket>
asio::awaitable<Channel> open_channel(ipc::IpcStream& stream, Socket& socket) {
  const auto log = base::module_logger(base::log_targets::kZrqnClientPhase3);
  LineExactSocket<Socket> line_socket(socket);
  // One reader for every answer of the handshake and of the negotiation, read in order.
  HandshakeReader<LineExactSocket<Socket>> reader{line_socket, {}};

  Phase2 phase2;
  if (auto done = co_await run_phase2(stream, reader, phase2); !done) co_return done.error();
  log->debug("ZRQN Phase 2 complete, attempting Phase 3 negotiate session_id={}",
             phase2.session_id);

  const auto key = handshake_key_from(phase2.shared_secret.text);
  if (!key) {
    log->debug("No handshake key material — staying plaintext");
    co_return std::optional<SessionKeys>{};
  }

  auto keys = co_await run_phase3(stream, reader, phase2.session_id, key->bytes);
  if (!keys) {
    // A negotiation left unanswered may still be answered later, and that late line would then
    // be taken for the answer to the caller's request (or the peer may have switched to frames
    // meanwhile). The connection's state is unknown, so the handshake fails instead of going on
    // in plain lines; nothing of the caller's request has been sent yet.
    if (keys.error().kind() == ZrqnError::Kind::Timeout) co_return keys.error();
    log->debug("Phase 3 negotiate failed ({}), staying plaintext", keys.error().message());
    co_return std::optional<SessionKeys>{};
  }
  log->info("Phase 3 encrypted channel established session_id={}", phase2.session_id);
  co_return std::optional<SessionKeys>{std::move(*keys)};
}

}  // namespace

asio::awaitable<Outcome> zrqn_client_handshake(ipc::IpcStream stream) {
  // The whole handshake within its own limit: its caller's is meant for the request as well, and
  // for the plain attempt that may follow a handshake that failed.
  std::optional<Channel> channel;
  if (auto* unix_socket = stream.unix_socket()) {
    auto opening = open_channel(stream, *unix_socket);  // g++12 temps
    channel = co_await base::with_deadline(std::move(opening), kHandshakeTimeout);
  } else {
    auto opening = open_channel(stream, *stream.tcp_socket());  // g++12 temps
    channel = co_await base::with_deadline(std::move(opening), kHandshakeTimeout);
  }
  if (!channel) co_return ZrqnError::timeout();
  if (!*channel) co_return channel->error();
  co_return ZrqnClientOutcome{std::move(stream), std::move(**channel)};
}

}  // namespace halvex::core::secure_channel
