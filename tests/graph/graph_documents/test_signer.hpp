/*
 * Generates an Ed25519 pair in the constructor, keeps the private key inside the object and hands
 * out the raw public key, its hex form, and hex signatures over messages the test passes in.
 * OpenSSL failures are reported through gtest rather than thrown, so the object still exists after
 * one.
 */
#pragma once

// An Ed25519 key pair made for one test, and the hex form the graph documents write keys,
// signatures and hashes in.

#include "graph/graph_documents/integrity.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace halvex::graph_documents::signing_test {

inline std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first, so byte 0x0A gives "0a" and the result is twice as long as the input.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

// An Ed25519 key pair made for one test.
class TestSigner {
 public:
  TestSigner() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* generated = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &generated) != 1) {
      ADD_FAILURE() << "Ed25519 key generation failed";
      return;
    }
    // Ownership passes here, after generation has succeeded; on the failing path key_ stays null.
    key_.reset(generated);
    std::size_t size = public_key_.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), public_key_.data(), &size), 1);
  }

  const SignerKey& public_key() const { return public_key_; }
  std::string public_hex() const { return to_hex(public_key_.data(), public_key_.size()); }

  std::string sign_hex(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::uint8_t signature[64];
    std::size_t size = sizeof signature;
    // Ed25519 signs in one call and takes no separate digest, hence the null digest type. `size`
    // goes in as the buffer's capacity and comes back as the signature's length.
    const bool signed_ok =
        md && EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
        EVP_DigestSign(md.get(), signature, &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EXPECT_TRUE(signed_ok);
    return to_hex(signature, size);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
  SignerKey public_key_{};
};

}  // namespace halvex::graph_documents::signing_test
