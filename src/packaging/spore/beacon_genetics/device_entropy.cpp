/*
 * Turns three readings (wall clock, process id, thread number) into 32 bytes by hashing in two
 * stages. The readings are first hashed to one 8-byte seed; the seed is then hashed four times
 * with a block number, and the results are laid end to end. Both stages gather their input in a
 * SipHasher13, which calls OpenSSL only in finish(). Equal readings give equal bytes, and the only
 * state shared between calls is the atomic counter behind the thread numbers.
 */
#include "packaging/spore/beacon_genetics/device_entropy.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvex::spore {
namespace {

using Block = std::array<std::uint8_t, 8>;

// One SipHash-1-3 over the concatenation of its writes, under the zero key; the result in
// little-endian byte order, which is the order the MAC emits it in.
class SipHasher13 {
 public:
  // Write boundaries leave no trace in the hash: writing 2 bytes and then 4 gives the same result
  // as writing those 6 at once.
  void write(std::span<const std::uint8_t> bytes) {
    stream_.insert(stream_.end(), bytes.begin(), bytes.end());
  }

  // Shifts the value out low byte first, so the stream does not depend on the host's byte order: a
  // 32-bit 1 becomes 01 00 00 00. A `width` below the type's size drops the high bytes.
  template <class Unsigned>
  void write_le(Unsigned value, std::size_t width = sizeof(Unsigned)) {
    for (std::size_t i = 0; i < width; ++i) {
      stream_.push_back(static_cast<std::uint8_t>(value & 0xFF));
      value >>= 8;
    }
  }

  // Hashes the whole stream in a fresh context and leaves the stream as it was, so a later call
  // gives the same result.
  Block finish() const {
    // The MAC exists in every OpenSSL 3 build; failing here is a broken installation, a bug
    // rather than an outcome.
    using MacPtr = std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)>;
    using ContextPtr = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;
    MacPtr mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr), &EVP_MAC_free);
    if (!mac) throw std::runtime_error("SipHash is not available from OpenSSL");
    ContextPtr context(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
    if (!context) throw std::runtime_error("SipHash context could not be made");
    std::array<std::uint8_t, 16> key{};
    // These three are passed by address in `params`, so they must live until EVP_MAC_init has read
    // them. Without them OpenSSL would run its defaults, SipHash-2-4 with 16 bytes of output.
    unsigned int size = 8;
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    Block out{};
    std::size_t written = 0;
    if (EVP_MAC_init(context.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(context.get(), stream_.data(), stream_.size()) != 1 ||
        EVP_MAC_final(context.get(), out.data(), &written, out.size()) != 1 ||
        written != out.size()) {
      throw std::runtime_error("SipHash-1-3 failed in OpenSSL");
    }
    return out;
  }

 private:
  std::vector<std::uint8_t> stream_;
};

std::atomic<std::uint64_t> next_thread_number{1};

}  // namespace

DeviceEntropy::DeviceEntropy(const std::array<std::uint8_t, kDeviceEntropyBytes>& bytes)
    : bytes_(std::make_shared<const std::array<std::uint8_t, kDeviceEntropyBytes>>(bytes)) {}

boost::system::result<DeviceEntropy, SporeError> generate_device_entropy() {
  return generate_device_entropy(std::chrono::system_clock::now(),
                                 static_cast<std::uint32_t>(::getpid()), current_thread_number());
}

boost::system::result<DeviceEntropy, SporeError> generate_device_entropy(
    std::chrono::system_clock::time_point now, std::uint32_t process_id, std::uint64_t thread_id) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  if (elapsed.count() < 0) {
    return SporeError::SystemError{fmt::format(
        "System time error: the clock reads {}ns before 1970-01-01T00:00:00Z", -elapsed.count())};
  }
  SipHasher13 seed_hasher;
  // The nanoseconds fit in 64 bits until 2554; the stream carries them as 128 bits.
  seed_hasher.write_le(static_cast<std::uint64_t>(elapsed.count()));
  // The upper half of the 128-bit time: little-endian order puts it after the low half.
  seed_hasher.write_le(std::uint64_t{0});
  seed_hasher.write_le(process_id);
  seed_hasher.write_le(thread_id);
  const Block seed = seed_hasher.finish();

  std::array<std::uint8_t, kDeviceEntropyBytes> out{};
  for (std::uint32_t block = 0; block < 4; ++block) {
    SipHasher13 hasher;
    // Each block hashes 20 bytes: this constant in 8, the seed in 8 and the block number in 4.
    // Only the number differs, and without it all four blocks would be equal.
    hasher.write_le(std::uint64_t{8});
    hasher.write(seed);
    hasher.write_le(block);
    const Block bytes = hasher.finish();
    // Block 3 lands at offset 3 * 8 = 24 and fills bytes 24 to 31, the end of `out`.
    std::copy(bytes.begin(), bytes.end(), out.begin() + block * bytes.size());
  }
  return DeviceEntropy(out);
}

std::uint64_t current_thread_number() {
  // The initializer runs once per thread, and the atomic increment keeps two threads starting
  // together from drawing the same number.
  thread_local const std::uint64_t number = next_thread_number.fetch_add(1);
  return number;
}

}  // namespace halvex::spore
