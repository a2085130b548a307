#pragma once

// The stand-in's own cryptography and byte encodings, on OpenSSL 3's EVP interface. Deliberately
// separate from halvex's secure channel code: a stand-in that shared it would agree with halvex
// even where both are wrong, and the end-to-end tests would no longer catch that.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace halvex::standin::crypto {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

std::span<const std::uint8_t> as_bytes(std::string_view text);

// Overwrites secret bytes in a way the optimiser keeps.
void wipe(std::span<std::uint8_t> bytes);

// `count` bytes from OpenSSL's generator (seeded by the operating system). A failing generator
// ends the process: going on with predictable keys or nonces would be worse.
Bytes random_bytes(std::size_t count);

// Standard base64 with "=" padding, and the URL-safe alphabet without padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Decoders accept only the canonical text of some bytes: the right alphabet, the right padding
// (none for base64url) and zero bits after the last byte.
std::optional<Bytes> base64_decode(std::string_view text);
std::optional<Bytes> base64url_decode(std::string_view text);

// Lower-case hexadecimal; the decoder takes an even number of digits of either case.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> hex_decode(std::string_view text);

// 32 bytes out of `bytes`, or none for any other length.
std::optional<Key32> key32(const std::optional<Bytes>& bytes);

// Equal texts, compared without leaking where they differ (the length is not secret).
bool equal_constant_time(std::string_view a, std::string_view b);

// An ephemeral X25519 key pair; the private half is wiped when the value goes.
struct X25519KeyPair {
  Key32 public_key{};
  Key32 private_key{};
  X25519KeyPair() = default;
  X25519KeyPair(const X25519KeyPair&) = default;
  X25519KeyPair& operator=(const X25519KeyPair&) = default;
  ~X25519KeyPair() { wipe(private_key); }
};
X25519KeyPair x25519_generate();

// The X25519 shared secret, or none when the peer's value is refused (a low-order point, whose
// secret would be all zeros).
std::optional<Key32> x25519_shared_secret(const Key32& private_key, const Key32& peer_public);

Key32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// The two directional keys of an encrypted zrqn connection, wiped when the value goes.
struct SessionKeys {
  Key32 client_to_server{};
  Key32 server_to_client{};
  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = default;
  SessionKeys& operator=(const SessionKeys&) = default;
  ~SessionKeys() {
    wipe(client_to_server);
    wipe(server_to_client);
  }
};

// HKDF-SHA-256: salt = client nonce ‖ server nonce, input key = the handshake key, one 32-byte
// output per direction under the channel's two labels.
SessionKeys derive_session_keys(const Key32& handshake_key,
                                std::span<const std::uint8_t> client_nonce,
                                std::span<const std::uint8_t> server_nonce);

// HKDF-SHA-256 of `input_key` with an empty salt and `info`, 32 bytes out.
Key32 hkdf_sha256(std::span<const std::uint8_t> input_key, std::string_view info);

// A whole frame, length field included: u32 BE N | 12-byte random nonce | ciphertext | 16-byte
// tag, ChaCha20-Poly1305 with empty associated data. None when the frame would exceed the 16 MiB
// cap that readers apply.
std::optional<Bytes> seal_frame(const Key32& key, std::string_view plaintext);

// nonce | ciphertext | tag, as in a frame body without its length field: a fresh random 12-byte
// nonce, ChaCha20-Poly1305 with empty associated data. open_frame opens it.
Bytes seal(const Key32& key, std::string_view plaintext);

// The plaintext of a frame body (the N bytes after the length field), or none when the body is
// shorter than nonce and tag or its tag does not check out.
std::optional<std::string> open_frame(const Key32& key, std::span<const std::uint8_t> body);

// True when the cipher name, ASCII letters lowered, contains "chacha20".
bool cipher_is_chacha20(std::string_view cipher);

// An Ed25519 signing key.
class Ed25519Key {
 public:
  static Ed25519Key generate();
  static Ed25519Key from_seed(const Key32& seed);

  Bytes sign(std::string_view message) const;
  bool verify(std::string_view message, std::span<const std::uint8_t> signature) const;
  // The raw 32-byte public key.
  Key32 public_key() const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  explicit Ed25519Key(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace halvex::standin::crypto
