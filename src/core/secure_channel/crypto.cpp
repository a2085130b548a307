/*
 * Wraps OpenSSL's random generator and HMAC so that callers get a plain value and have no error to
 * handle: when the library fails, either function prints a line to stderr and aborts the process.
 */
#include "core/secure_channel/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace halvex::core::secure_channel {

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  // RAND_bytes takes an int, so the count has to fit one. A count of zero skips the generator and
  // gives an empty vector.
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    std::fputs("halvex: the random generator failed; refusing to go on with weak nonces\n", stderr);
    std::abort();
  }
  return out;
}

std::array<std::uint8_t, kHmacSha256Bytes> hmac_sha256(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kHmacSha256Bytes> out{};
  unsigned int length = 0;
  static const std::uint8_t kEmpty = 0;
  // HMAC() refuses a null key pointer even for an empty key.
  const std::uint8_t* key_bytes = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), data.data(), data.size(),
           out.data(), &length) == nullptr ||
      length != out.size()) {
    std::fputs("halvex: HMAC-SHA-256 failed inside the crypto library\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace halvex::core::secure_channel
