/*
 * Derives one key per direction from a handshake and uses such keys to seal and open single frames
 * with ChaCha20-Poly1305. A frame is a 4-byte big-endian length, then the body: nonce, ciphertext,
 * tag. encrypt_frame builds all of it, while decrypt_frame takes the body alone, after the reader
 * has taken the length off and checked it with frame_body_length. No state is kept between frames:
 * the nonce travels in each one, so a frame can be opened without knowing the ones before it.
 */
#include "core/secure_channel/session_frames.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include "base/ascii_case.hpp"
#include "core/ipc/reply_bound.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>

namespace halvex::core::secure_channel {

// Every reply a server writes into one frame is one a reader takes in one frame.
static_assert(ipc::kMaxReplyBytes + kFrameOverheadBytes <= kMaxFrameBodyBytes);

namespace {

// The deleters let every early return and throw below release its OpenSSL object.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// A buffer that holds secret or not-yet-authenticated bytes: wiped before it is released.
struct Wiped {
  // Held by reference, so the guard must be declared after its vector: it is then destroyed first,
  // while the bytes still exist. The vector may not be given up to a caller with the guard still
  // armed.
  std::vector<std::uint8_t>& bytes;
  bool armed = true;
  ~Wiped() {
    if (armed && !bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Runs the cipher over `length` bytes in place; EVP takes int lengths, so long inputs go in
// pieces (ChaCha20 is a stream cipher, the pieces join seamlessly).
bool cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t length) {
  // 2^30 fits a signed int, whose largest value is 2^31 - 1. An input of 2.5 * 2^30 bytes would go
  // as two full pieces and a half one; a length of zero skips the loop and succeeds.
  constexpr std::size_t kPiece = 1u << 30;
  for (std::size_t done = 0; done < length;) {
    const auto piece = std::min(kPiece, length - done);
    int produced = 0;
    if (EVP_CipherUpdate(ctx, data + done, &produced, data + done, static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(produced) != piece) {
      return false;
    }
    done += piece;
  }
  return true;
}

// Returns null on any failure, which both callers test before they use the context. The nonce must
// point to kFrameNonceBytes readable bytes.
CipherCtx chacha_context(std::span<const std::uint8_t, kSessionKeyBytes> key,
                         const std::uint8_t* nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  // The order matters: the first init picks the cipher, which the nonce length is then set on, and
  // only the second init loads key and nonce, reading as many nonce bytes as were set.
  if (EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kFrameNonceBytes),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, encrypt ? 1 : 0) != 1) {
    return nullptr;
  }
  return ctx;
}

// Fills `out` with HKDF-SHA256 over the input key. No mode is set, so OpenSSL runs both steps,
// extract and expand. Failures throw instead of returning a key that was never filled.
void hkdf_expand_into(SessionKey& out, std::span<const std::uint8_t, kSessionKeyBytes> ikm,
                      std::span<const std::uint8_t> salt, std::string_view label) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw std::runtime_error("HKDF is not available from the crypto library");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw std::runtime_error("HKDF context could not be created");
  char digest[] = "SHA256";
  // An empty salt is left out: HKDF then uses a block of zeros, which is what HMAC makes of an
  // empty key anyway.
  std::array<OSSL_PARAM, 5> params{};
  // The entries hold pointers, not copies, so digest, key, salt and label must stay alive until
  // the derivation returns. Five slots are just enough: digest, key, salt, info and the end
  // marker; without a salt the marker moves up to the fourth.
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<char*>(label.data()), label.size());
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    throw std::runtime_error("HKDF derivation failed");
  }
}

}  // namespace

SessionKeys::~SessionKeys() {
  // OPENSSL_cleanse rather than a plain fill, which the compiler may drop for an object about to
  // die.
  OPENSSL_cleanse(client_to_server.data(), client_to_server.size());
  OPENSSL_cleanse(server_to_client.data(), server_to_client.size());
}

// Names the fields but not their bytes, so that printing the keys for debugging cannot leak them.
base::DebugForm SessionKeys::debug_form() const {
  return base::DebugForm::named(
      "SessionKeys", {{"client_to_server", "[REDACTED]"}, {"server_to_client", "[REDACTED]"}});
}

// The views point to string literals and stay valid for good. Decryption has one text for a wrong
// key and for damaged data because the tag check cannot tell them apart.
std::string_view message(FrameCryptoError error) {
  switch (error) {
    case FrameCryptoError::EncryptionFailed:
      return "encryption failed";
    case FrameCryptoError::DecryptionFailed:
      return "decryption failed (invalid key or corrupted frame)";
    case FrameCryptoError::FrameTooLarge:
      return "frame too large for u32 length header";
    case FrameCryptoError::FrameTooShort:
      return "frame too short (need at least 12B nonce + 16B tag)";
  }
  return "frame error";
}

// Both ends must feed in the same nonces in the same order, client first, or their keys differ.
// The two keys share input and salt; the label alone separates them, so a frame sealed for one
// direction does not open under the other's key.
SessionKeys derive_session_keys(std::span<const std::uint8_t, kSessionKeyBytes> handshake_key,
                                std::span<const std::uint8_t> client_nonce,
                                std::span<const std::uint8_t> server_nonce) {
  std::vector<std::uint8_t> salt;
  salt.reserve(client_nonce.size() + server_nonce.size());
  salt.insert(salt.end(), client_nonce.begin(), client_nonce.end());
  salt.insert(salt.end(), server_nonce.begin(), server_nonce.end());
  SessionKeys keys;
  hkdf_expand_into(keys.client_to_server, handshake_key, salt, kClientToServerLabel);
  hkdf_expand_into(keys.server_to_client, handshake_key, salt, kServerToClientLabel);
  return keys;
}

boost::system::result<std::vector<std::uint8_t>, FrameCryptoError> encrypt_frame(
    std::span<const std::uint8_t, kSessionKeyBytes> key, std::span<const std::uint8_t> plaintext) {
  // Both limits are checked before any work: the outcome is the same as sealing first, without
  // sealing gigabytes only to throw them away.
  if (plaintext.size() > kMaxChaChaPlaintextBytes) return FrameCryptoError::EncryptionFailed;
  if (plaintext.size() > kMaxFramePlaintextBytes) return FrameCryptoError::FrameTooLarge;

  // The length counts nonce, ciphertext and tag but not itself. For the 2-byte text {} with a
  // 12-byte nonce and a 16-byte tag it is 30, stored as 00 00 00 1E, and the frame takes 34 bytes.
  const auto body_length = static_cast<std::uint32_t>(plaintext.size() + kFrameOverheadBytes);
  std::vector<std::uint8_t> frame(kFrameLengthBytes + body_length);
  frame[0] = static_cast<std::uint8_t>(body_length >> 24);
  frame[1] = static_cast<std::uint8_t>(body_length >> 16);
  frame[2] = static_cast<std::uint8_t>(body_length >> 8);
  frame[3] = static_cast<std::uint8_t>(body_length);
  std::uint8_t* nonce = frame.data() + kFrameLengthBytes;
  std::uint8_t* ciphertext = nonce + kFrameNonceBytes;
  std::uint8_t* tag = ciphertext + plaintext.size();

  // A fresh random nonce for each frame: using one twice under the same key would break both the
  // secrecy and the authentication of this cipher.
  if (RAND_bytes(nonce, static_cast<int>(kFrameNonceBytes)) != 1) {
    return FrameCryptoError::EncryptionFailed;
  }
  // Until sealing succeeds the buffer holds plaintext; it is wiped if we bail out.
  Wiped guard{frame};
  if (!plaintext.empty()) std::copy(plaintext.begin(), plaintext.end(), ciphertext);
  auto ctx = chacha_context(key, nonce, true);
  std::array<std::uint8_t, 16> no_output{};  // a stream cipher's final step writes nothing
  int final_length = 0;
  // The tag can be fetched only after the final step, as it covers the whole ciphertext.
  if (!ctx || !cipher_update(ctx.get(), ciphertext, plaintext.size()) ||
      EVP_CipherFinal_ex(ctx.get(), no_output.data(), &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kFrameTagBytes),
                          tag) != 1) {
    return FrameCryptoError::EncryptionFailed;
  }
  // The buffer now holds ciphertext in place of the plaintext, so nothing is left to wipe.
  guard.armed = false;
  return frame;
}

boost::system::result<std::vector<std::uint8_t>, FrameCryptoError> decrypt_frame(
    std::span<const std::uint8_t, kSessionKeyBytes> key, std::span<const std::uint8_t> body) {
  // This check keeps the subtraction below from wrapping around. A body of exactly the overhead is
  // allowed and opens to an empty plaintext if its tag is right.
  if (body.size() < kFrameOverheadBytes) return FrameCryptoError::FrameTooShort;
  const std::uint8_t* nonce = body.data();
  const auto ciphertext = body.subspan(kFrameNonceBytes, body.size() - kFrameOverheadBytes);
  if (ciphertext.size() > kMaxChaChaPlaintextBytes) return FrameCryptoError::DecryptionFailed;
  // Copied out because the control call takes a non-const pointer and the body is read-only.
  std::array<std::uint8_t, kFrameTagBytes> tag{};
  std::copy_n(body.end() - static_cast<std::ptrdiff_t>(kFrameTagBytes), kFrameTagBytes,
              tag.begin());

  std::vector<std::uint8_t> plaintext(ciphertext.begin(), ciphertext.end());
  // Decryption runs in place before the tag is known to be good; on failure nothing of it leaves.
  Wiped guard{plaintext};
  auto ctx = chacha_context(key, nonce, false);
  std::array<std::uint8_t, 16> no_output{};  // a stream cipher's final step writes nothing
  int final_length = 0;
  // The expected tag must be set before the final step, which compares it and fails on a mismatch.
  if (!ctx || !cipher_update(ctx.get(), plaintext.data(), plaintext.size()) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kFrameTagBytes),
                          tag.data()) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), no_output.data(), &final_length) != 1) {
    return FrameCryptoError::DecryptionFailed;
  }
  guard.armed = false;
  return plaintext;
}

// Matches the name anywhere and in any letter case, so "ChaCha20-Poly1305" counts; an empty name
// does not.
bool cipher_is_chacha20(std::string_view cipher) {
  return base::ascii_lower(cipher).find("chacha20") != std::string::npos;
}

boost::system::result<std::uint32_t, base::ErrorChain> frame_body_length(
    std::span<const std::uint8_t, kFrameLengthBytes> header) {
  // Each byte is widened before its shift: a plain uint8_t would become a signed int, which a top
  // byte of 0x80 or more shifted by 24 does not fit. The bytes 00 00 01 00 give 256.
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // Meant to run before a buffer is made for the body, since the length comes from the peer. The
  // limit itself passes, and so does zero, which decrypt_frame then refuses as too short.
  if (length > kMaxFrameBodyBytes) {
    return base::ErrorChain::because(fmt::format(
        "encrypted frame of {} bytes exceeds the limit of {} bytes", length, kMaxFrameBodyBytes));
  }
  return length;
}

}  // namespace halvex::core::secure_channel
