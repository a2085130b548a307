#pragma once

// The encrypted phase of a zrqn connection: the two directional session keys, derived with
// HKDF-SHA-256 from the handshake key and both negotiation nonces, and the frames that carry one
// JSON-RPC message each once keys are agreed.
//
// Frame layout (every integer big-endian):
//   u32 N | 12-byte random nonce | ciphertext (N - 28 bytes) | 16-byte Poly1305 tag
// N counts the bytes after the length field. The AEAD is ChaCha20-Poly1305 with empty associated
// data; a changed length shows up as a failed tag or a short read.

#include "base/debug_form.hpp"
#include "base/error_chain.hpp"
#include "core/secure_channel/zrqn_constants.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::core::secure_channel {

using SessionKey = std::array<std::uint8_t, kSessionKeyBytes>;

// The two keys of one negotiated session (one connection). Key bytes never show in its debug form
// and are wiped when the value goes away.
struct SessionKeys {
  SessionKey client_to_server{};  // seals the connecting side's frames
  SessionKey server_to_client{};  // seals the accepting side's frames

  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = default;
  SessionKeys& operator=(const SessionKeys&) = default;
  ~SessionKeys();

  // SessionKeys { client_to_server: "[REDACTED]", server_to_client: "[REDACTED]" }
  base::DebugForm debug_form() const;
};

// The error of sealing and opening frames.
enum class FrameCryptoError {
  EncryptionFailed,
  DecryptionFailed,
  FrameTooLarge,
  FrameTooShort,
};

// "encryption failed", "decryption failed (invalid key or corrupted frame)", ...
std::string_view message(FrameCryptoError error);

// HKDF-SHA-256 with salt = client nonce ‖ server nonce and the handshake key as input key
// material; one 32-byte key per direction under the labels of zrqn_constants.hpp. The nonces are
// raw bytes of any length. Never fails.
SessionKeys derive_session_keys(std::span<const std::uint8_t, kSessionKeyBytes> handshake_key,
                                std::span<const std::uint8_t> client_nonce,
                                std::span<const std::uint8_t> server_nonce);

// The whole frame, length field included, sealed under `key` with a fresh random nonce.
boost::system::result<std::vector<std::uint8_t>, FrameCryptoError> encrypt_frame(
    std::span<const std::uint8_t, kSessionKeyBytes> key, std::span<const std::uint8_t> plaintext);

// The plaintext of a frame body (the N bytes after the length field). No plaintext is released
// unless the tag checks out.
boost::system::result<std::vector<std::uint8_t>, FrameCryptoError> decrypt_frame(
    std::span<const std::uint8_t, kSessionKeyBytes> key, std::span<const std::uint8_t> body);

// True when the cipher name, ASCII letters lowered, contains "chacha20".
bool cipher_is_chacha20(std::string_view cipher);

// The body length a frame header announces, or an error when it is above the 16 MiB cap: a
// reader checks this before it reads or buffers any of the body.
boost::system::result<std::uint32_t, base::ErrorChain> frame_body_length(
    std::span<const std::uint8_t, kFrameLengthBytes> header);

// Reads one frame from `stream`: its header, the cap check, then exactly the body. The result is
// the body, ready for decrypt_frame. A stream that ends early or fails gives its I/O error.
template <class AsyncReadStream>
boost::asio::awaitable<boost::system::result<std::vector<std::uint8_t>, base::ErrorChain>>
read_frame_body(AsyncReadStream& stream) {
  std::array<std::uint8_t, kFrameLengthBytes> header{};
  boost::system::error_code ec;
  co_await boost::asio::async_read(stream, boost::asio::buffer(header),
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return base::ErrorChain::from_io(ec);
  auto length = frame_body_length(header);
  if (!length) co_return length.error();
  std::vector<std::uint8_t> body(*length);
  co_await boost::asio::async_read(stream, boost::asio::buffer(body),
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return base::ErrorChain::from_io(ec);
  co_return body;
}

}  // namespace halvex::core::secure_channel
