#include "graph/graph_documents/integrity.hpp"

#include "base/encoding.hpp"
#include "base/unicode_text.hpp"

#include <blake3.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace halvex::graph_documents {
namespace {

constexpr std::size_t kSignatureSize = 64;

}  // namespace

// The encoding is y (little-endian, below p = 2^255 - 19) with the sign of x in the top bit,
// where x^2 = (y^2 - 1) / (d y^2 + 1) must have a root and x = 0 must not come with a set sign
// bit. OpenSSL imports any 32 bytes as a raw public key, and neither its key checks nor a
// verification tell a non-point from a bad signature, so the decoding is checked here. As p is
// prime, a root exists exactly when the Legendre symbol of (y^2 - 1)(d y^2 + 1) is not -1. A
// computation that fails counts as no point.
bool is_ed25519_curve_point(const SignerKey& key) {
  SignerKey y_bytes = key;
  const bool x_negative = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;

  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  if (!ctx) return false;
  BN_CTX* c = ctx.get();
  BN_CTX_start(c);
  BIGNUM* p = BN_CTX_get(c);
  BIGNUM* d = BN_CTX_get(c);
  BIGNUM* one = BN_CTX_get(c);
  BIGNUM* y = BN_CTX_get(c);
  BIGNUM* y2 = BN_CTX_get(c);
  BIGNUM* u = BN_CTX_get(c);
  BIGNUM* v = BN_CTX_get(c);
  BIGNUM* uv = BN_CTX_get(c);
  // -2 stands for "not computed"; otherwise the Legendre symbol of uv, or 0 for uv = 0.
  int symbol = -2;
  bool canonical = false;
  if (uv != nullptr && BN_set_bit(p, 255) == 1 && BN_sub_word(p, 19) == 1 && BN_one(one) == 1 &&
      BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y) != nullptr) {
    canonical = BN_cmp(y, p) < 0;
    // d = -121665 / 121666 mod p.
    if (canonical && BN_set_word(d, 121666) == 1 && BN_mod_inverse(d, d, p, c) != nullptr &&
        BN_mul_word(d, 121665) == 1 && BN_mod(d, d, p, c) == 1 && BN_sub(d, p, d) == 1 &&
        BN_mod_sqr(y2, y, p, c) == 1 && BN_mod_sub(u, y2, one, p, c) == 1 &&
        BN_mod_mul(v, d, y2, p, c) == 1 && BN_mod_add(v, v, one, p, c) == 1 &&
        BN_mod_mul(uv, u, v, p, c) == 1) {
      symbol = BN_is_zero(uv) ? 0 : BN_kronecker(uv, p, c);
    }
  }
  BN_CTX_end(c);
  ERR_clear_error();
  if (!canonical) return false;
  // v is never 0 (d is not a square), so uv = 0 means u = 0 and x = 0: its sign bit must be clear.
  if (symbol == 0) return !x_negative;
  return symbol == 1;
}

namespace {

bool ed25519_verifies(const SignerKey& key, std::span<const std::uint8_t> signature,
                      std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const bool verified =
      pkey && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A signature that does not verify leaves its reason in the thread's error queue; nobody reads
  // it, and it must not be mistaken for the error of a later call.
  if (!verified) ERR_clear_error();
  return verified;
}

bool signature_is_valid(std::string_view computed_hash, std::string_view signature_hex,
                        std::string_view signer_hex, std::span<const SignerKey> trusted_signers) {
  SignerKey key{};
  if (!base::hex_decode_exact(signer_hex, key)) return false;
  std::array<std::uint8_t, kSignatureSize> signature{};
  if (!base::hex_decode_exact(signature_hex, signature)) return false;
  if (!graph_signature_verifies(computed_hash, signature, key)) return false;
  return std::find(trusted_signers.begin(), trusted_signers.end(), key) != trusted_signers.end();
}

}  // namespace

bool graph_signature_verifies(std::string_view computed_hash,
                              std::span<const std::uint8_t> signature, const SignerKey& key) {
  if (signature.size() != kSignatureSize) return false;
  if (!is_ed25519_curve_point(key)) return false;
  // The message is the hash's hex text, the form people copy between tools, not its raw bytes.
  return ed25519_verifies(key, signature, computed_hash);
}

std::vector<std::string_view> graph_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      // A final line without LF keeps a trailing CR: only a CR just before an LF is a line end.
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

bool is_signature_line(std::string_view line) {
  const std::string_view trimmed = base::trim_unicode_white_space(line);
  const bool signing_key = trimmed.starts_with("content_hash") ||
                           trimmed.starts_with("signature") || trimmed.starts_with("signed_by");
  return signing_key && trimmed.find('=') != std::string_view::npos;
}

std::string compute_graph_content_hash(std::string_view text) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (const std::string_view line : graph_text_lines(text)) {
    if (is_signature_line(line)) continue;
    blake3_hasher_update(&hasher, line.data(), line.size());
    blake3_hasher_update(&hasher, "\n", 1);
  }
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
  return base::hex_encode(digest);
}

IntegrityReport verify_graph_integrity(std::string_view text,
                                       std::optional<std::string_view> stored_hash,
                                       std::optional<std::string_view> signature,
                                       std::optional<std::string_view> signed_by,
                                       std::span<const SignerKey> trusted_signers) {
  IntegrityReport report;
  report.computed_hash = compute_graph_content_hash(text);
  if (stored_hash) report.hash_match = *stored_hash == report.computed_hash;
  if (signature && signed_by) {
    report.signature_valid =
        signature_is_valid(report.computed_hash, *signature, *signed_by, trusted_signers);
  }
  if (signed_by) report.signed_by = std::string(*signed_by);
  return report;
}

}  // namespace halvex::graph_documents
