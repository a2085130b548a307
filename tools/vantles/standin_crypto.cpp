/*
 * Wraps OpenSSL's EVP calls and a few byte encodings behind functions that trade in vectors,
 * 32-byte arrays and optionals. Malformed text, a wrong length or a bad tag comes back as none or
 * false, while a library call that fails on valid input goes through library_failure and ends the
 * process. For a connection, derive_session_keys turns a handshake key and two nonces into one key
 * per direction; seal_frame and open_frame then write and read under such a key. Contexts live for
 * a single call and no mutable state is kept between calls.
 */
#include "standin_crypto.hpp"

#include "core/secure_channel/zrqn_constants.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace halvex::standin::crypto {
namespace {

namespace channel = core::secure_channel;

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Deleters that let unique_ptr own OpenSSL's opaque handles. Each handle type has its own free
// function, and every return path, early ones included, releases what was created before it.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// A failure of the library on valid input: nothing sensible can go on.
[[noreturn]] void library_failure(const char* what) {
  std::fprintf(stderr, "standin-vantle: OpenSSL failed: %s\n", what);
  std::abort();
}

// Takes three bytes as one 24-bit number and cuts it into four 6-bit indexes into `alphabet`. The
// bytes 4D 61 6E give 19, 22, 5, 46, which is "TWFu". One byte left over gives two characters and
// two give three; `pad` fills these up to four, so 4D alone becomes "TQ==" or "TQ".
std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Divides before multiplying to round up to whole groups: 4 bytes reserve 6 / 3 * 4 = 8
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
  // bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The absent bytes count as zero bits, which decode_unpadded insists on when it reads the text
    // back.
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes `text` without padding: every character from `alphabet`, no length of 1 modulo 4, and
// the bits after the last whole byte zero (so that each byte string has exactly one text).
std::optional<Bytes> decode_unpadded(std::string_view text, std::string_view alphabet) {
  // A lone last character would carry 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  // `accumulator` holds the bits not yet written and `bits` their number. For "TQ", T (19) gives 6
  // bits; Q (16) makes 19 * 64 + 16 = 1232 with 12 bits, so 1232 >> 4 = 4D is written and 4 zero
  // bits stay. "TR" would leave 1 there and is refused.
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (char c : text) {
    const auto index = alphabet.find(c);
    if (index == std::string_view::npos) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      // Drops the bits just written. At most 6 remain, so the next shift cannot overflow, and the
      // test after the loop sees just the unused tail.
      accumulator &= (1u << bits) - 1;
    }
  }
  if (accumulator != 0) return std::nullopt;
  return out;
}

// The value of one hexadecimal digit, or -1 for any other character; hex_decode relies on the
// negative sign to refuse it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Makes a context for an operation with an existing key. The null arguments choose OpenSSL's
// default library context and no property query.
PkeyCtx pkey_ctx(EVP_PKEY* key) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) library_failure("EVP_PKEY_CTX_new_from_pkey");
  return ctx;
}

Pkey generate_key(const char* type) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  // Starts null so that EVP_PKEY_keygen allocates the key itself; the returned Pkey then owns it.
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    library_failure("key generation");
  }
  return Pkey(key);
}

// Extracts and expands in one derive call, filling the 32 bytes of `out`. The same input key and
// salt under another `label` give an unrelated key, which derive_session_keys depends on.
void hkdf(Key32& out, std::span<const std::uint8_t> input_key, std::span<const std::uint8_t> salt,
          std::string_view label) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) library_failure("HKDF fetch");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) library_failure("HKDF context");
  // A mutable array because the parameter constructor takes a char*; the length 0 passed with it
  // means that the string's end is found by its terminator.
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. `n` counts the slots in use, so without a
  // salt the marker lands at index 3 instead of 4. The entries point at the callers' buffers and
  // copy nothing, so those buffers must live until the derive call returns.
  std::array<OSSL_PARAM, 5> params{};
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(input_key.data()), input_key.size());
  // An empty salt is left out: HKDF then extracts with hash-length zeros, which is the HMAC key
  // an empty salt stands for anyway.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<char*>(label.data()), label.size());
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    library_failure("HKDF derive");
  }
}

// Sets up a context in either direction; `nonce` must point at kFrameNonceBytes bytes. The steps
// have a fixed order: the cipher is chosen first, then the nonce length, and key and nonce come
// last, because the length has to be known before a nonce is loaded.
std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> chacha(const Key32& key, const std::uint8_t* nonce,
                                                      bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN,
                          static_cast<int>(channel::kFrameNonceBytes), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, encrypt ? 1 : 0) != 1) {
    library_failure("ChaCha20-Poly1305 setup");
  }
  return ctx;
}

// Writes nonce | ciphertext | tag for `plaintext` at `out`, which has room for all of it: a fresh
// random nonce, ChaCha20-Poly1305 with empty associated data.
void seal_into(const Key32& key, std::string_view plaintext, std::uint8_t* out) {
  // With a 12-byte nonce and a 16-byte tag, a 5-byte plaintext fills 33 bytes: nonce at 0 to 11,
  // ciphertext at 12 to 16, tag at 17 to 32.
  std::uint8_t* nonce = out;
  std::uint8_t* ciphertext = nonce + channel::kFrameNonceBytes;
  const Bytes fresh = random_bytes(channel::kFrameNonceBytes);
  std::copy(fresh.begin(), fresh.end(), nonce);
  auto ctx = chacha(key, nonce, true);
  int produced = 0;
  // An empty plaintext skips the update and still gets a tag. Otherwise the output must be as long
  // as the input, as it is for a stream cipher; the tag's position depends on that.
  if (!plaintext.empty() &&
      (EVP_EncryptUpdate(ctx.get(), ciphertext, &produced,
                         reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                         static_cast<int>(plaintext.size())) != 1 ||
       static_cast<std::size_t>(produced) != plaintext.size())) {
    library_failure("ChaCha20-Poly1305 seal");
  }
  // The final step writes no bytes for this cipher, so `none` merely gives it a valid pointer. The
  // step cannot be dropped: the tag can be read only after it.
  std::array<std::uint8_t, 16> none{};
  if (EVP_EncryptFinal_ex(ctx.get(), none.data(), &produced) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG,
                          static_cast<int>(channel::kFrameTagBytes),
                          ciphertext + plaintext.size()) != 1) {
    library_failure("ChaCha20-Poly1305 tag");
  }
}

}  // namespace

// A view of the same memory, not a copy: `text` must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  // A count of zero gives an empty vector without asking the generator.
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    library_failure("RAND_bytes");
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kBase64Alphabet, true);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kBase64UrlAlphabet, false);
}

std::optional<Bytes> base64_decode(std::string_view text) {
  // Padded text comes in groups of four, so "TQ=" is refused here while "TQ==" goes on.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Strips at most two "=" signs. A third stays in the text and is refused as a character outside
  // the alphabet.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  return decode_unpadded(text.substr(0, text.size() - padding), kBase64Alphabet);
}

std::optional<Bytes> base64url_decode(std::string_view text) {
  return decode_unpadded(text, kBase64UrlAlphabet);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Joins two digits per byte, high one first: "a5" is 10 * 16 + 5 = 165. Empty text gives an empty
// vector, which is distinct from none.
std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

// Takes an optional so that a decoder's result can be passed straight in; a failed decoding and a
// wrong length both end as none.
std::optional<Key32> key32(const std::optional<Bytes>& bytes) {
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key32 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

X25519KeyPair x25519_generate() {
  Pkey key = generate_key("X25519");
  X25519KeyPair pair;
  // Both lengths go in as the room available and come back as the bytes written, hence the check
  // against 32 after the calls.
  std::size_t public_length = pair.public_key.size();
  std::size_t private_length = pair.private_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &public_length) != 1 ||
      EVP_PKEY_get_raw_private_key(key.get(), pair.private_key.data(), &private_length) != 1 ||
      public_length != 32 || private_length != 32) {
    library_failure("X25519 raw key");
  }
  return pair;
}

std::optional<Key32> x25519_shared_secret(const Key32& private_key, const Key32& peer_public) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                        private_key.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                        peer_public.size()));
  if (!own || !peer) return std::nullopt;
  PkeyCtx ctx = pkey_ctx(own.get());
  Key32 secret{};
  std::size_t length = secret.size();
  // The order is fixed: init, then the peer's key, then derive. A failure gives none instead of
  // ending the process, because the peer's value can cause it.
  if (EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != secret.size()) {
    return std::nullopt;
  }
  return secret;
}

Key32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  // The library takes a null key pointer as "no key"; an empty key must still be a key.
  static const std::uint8_t kEmpty = 0;
  Key32 mac{};
  std::size_t length = 0;
  // The lengths passed stay 0 for empty input, so the byte behind kEmpty is not read. Empty data
  // gets the same non-null pointer as an empty key.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &kEmpty : key.data(),
                key.size(), data.empty() ? &kEmpty : data.data(), data.size(), mac.data(),
                mac.size(), &length) == nullptr ||
      length != mac.size()) {
    library_failure("HMAC-SHA-256");
  }
  return mac;
}

SessionKeys derive_session_keys(const Key32& handshake_key,
                                std::span<const std::uint8_t> client_nonce,
                                std::span<const std::uint8_t> server_nonce) {
  // The client's nonce comes first on both sides of a connection; swapped, the salt would differ
  // and the two ends would hold different keys.
  Bytes salt(client_nonce.begin(), client_nonce.end());
  salt.insert(salt.end(), server_nonce.begin(), server_nonce.end());
  SessionKeys keys;
  // The two derivations differ in the label alone, which is what keeps the directions' keys apart.
  hkdf(keys.client_to_server, handshake_key, salt, channel::kClientToServerLabel);
  hkdf(keys.server_to_client, handshake_key, salt, channel::kServerToClientLabel);
  return keys;
}

Key32 hkdf_sha256(std::span<const std::uint8_t> input_key, std::string_view info) {
  Key32 out{};
  hkdf(out, input_key, {}, info);
  return out;
}

std::optional<Bytes> seal_frame(const Key32& key, std::string_view plaintext) {
  // `body` is the N of the length field: it counts nonce, ciphertext and tag, but not the field
  // itself. Five bytes of plaintext give N = 33 and a frame of 37 bytes.
  const std::size_t body = plaintext.size() + channel::kFrameOverheadBytes;
  if (body > channel::kMaxFrameBodyBytes) return std::nullopt;
  Bytes frame(channel::kFrameLengthBytes + body);
  // Most significant byte first; the casts keep the low eight bits. A body of 300 bytes is written
  // as 00 00 01 2C.
  frame[0] = static_cast<std::uint8_t>(body >> 24);
  frame[1] = static_cast<std::uint8_t>(body >> 16);
  frame[2] = static_cast<std::uint8_t>(body >> 8);
  frame[3] = static_cast<std::uint8_t>(body);
  seal_into(key, plaintext, frame.data() + channel::kFrameLengthBytes);
  return frame;
}

Bytes seal(const Key32& key, std::string_view plaintext) {
  // Sized for exactly what seal_into writes. The frame cap of seal_frame is not applied here.
  Bytes sealed(plaintext.size() + channel::kFrameOverheadBytes);
  seal_into(key, plaintext, sealed.data());
  return sealed;
}

std::optional<std::string> open_frame(const Key32& key, std::span<const std::uint8_t> body) {
  // Must come before the subtraction below, which would wrap around for a shorter body. A body of
  // exactly nonce and tag passes and can open to an empty string.
  if (body.size() < channel::kFrameOverheadBytes) return std::nullopt;
  const std::size_t length = body.size() - channel::kFrameOverheadBytes;
  const std::uint8_t* nonce = body.data();
  const std::uint8_t* ciphertext = nonce + channel::kFrameNonceBytes;
  // Copied because the control call that takes the tag wants a pointer to non-const data.
  std::array<std::uint8_t, 16> tag{};
  std::copy_n(ciphertext + length, tag.size(), tag.begin());
  auto ctx = chacha(key, nonce, false);
  Bytes plain(length);
  int produced = 0;
  if (length > 0 && (EVP_DecryptUpdate(ctx.get(), plain.data(), &produced, ciphertext,
                                       static_cast<int>(length)) != 1 ||
                     static_cast<std::size_t>(produced) != length)) {
    wipe(plain);
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> none{};
  // The tag has to be set before the final step, since that step compares it with the computed one
  // and reports a mismatch.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), none.data(), &produced) != 1) {
    // Decrypted before the tag was known to be bad: none of it leaves.
    wipe(plain);
    return std::nullopt;
  }
  return std::string(plain.begin(), plain.end());
}

// Lowers A to Z by hand, so the locale has no say: "ChaCha20-Poly1305" matches.
bool cipher_is_chacha20(std::string_view cipher) {
  std::string lowered(cipher);
  for (auto& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find("chacha20") != std::string::npos;
}

// Defined here because the header only declares EVP_PKEY and does not include OpenSSL's own
// headers.
void Ed25519Key::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

// release() gives up the Pkey's ownership so that key_, which has another deleter type, becomes
// the sole owner.
Ed25519Key Ed25519Key::generate() { return Ed25519Key(generate_key("ED25519").release()); }

// The seed is the raw private key, so equal seeds give equal key pairs and equal signatures.
Ed25519Key Ed25519Key::from_seed(const Key32& seed) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!key) library_failure("Ed25519 key from seed");
  return Ed25519Key(key);
}

Bytes Ed25519Key::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Bytes signature(64);
  std::size_t length = signature.size();
  // Ed25519 does its own hashing, so no digest is named, and the message goes through the one-shot
  // call instead of being fed in pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, as_bytes(message).data(),
                     message.size()) != 1 ||
      length != signature.size()) {
    library_failure("Ed25519 sign");
  }
  return signature;
}

bool Ed25519Key::verify(std::string_view message, std::span<const std::uint8_t> signature) const {
  // A wrong length is an ordinary mismatch and gives false before any setup; a failing setup ends
  // the process.
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    library_failure("Ed25519 verify setup");
  }
  // Compared with 1 because the call can also return 0 or a negative value, and both must count as
  // not verified.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), as_bytes(message).data(),
                          message.size()) == 1;
}

// Reads the public half that the key object holds beside the private one.
Key32 Ed25519Key::public_key() const {
  Key32 out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &length) != 1 || length != out.size()) {
    library_failure("Ed25519 public key");
  }
  return out;
}

}  // namespace halvex::standin::crypto
