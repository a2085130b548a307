// Device entropy: 32 bytes from SipHash-1-3 over the clock, the process and the thread, checked
// against a SipHash written here from the paper.

#include "packaging/spore/beacon_genetics/device_entropy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace halvex::spore {
namespace {

// SipHash-c-d as the paper defines it, with the 128-bit key k0, k1.
std::uint64_t reference_siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                                std::span<const std::uint8_t> message) {
  // Valid for `b` from 1 to 63, as a shift by 64 is undefined; the rounds use 13 to 32.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  // Works on the four state words by reference. The additions are meant to wrap at 64 bits, and
  // the order of the steps is part of the algorithm.
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  auto compress = [&](std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < c_rounds; ++i) round();
    v0 ^= m;
  };
  // The length rounded down to full words: 28 bytes give 24, leaving 4 for the last word.
  const std::size_t whole = message.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t m = 0;
    // Built low byte first by shifting, so the result does not depend on the host's byte order.
    // Each byte is widened before the shift, as an int has no room for a shift by 56.
    for (int i = 0; i < 8; ++i) m |= std::uint64_t{message[at + i]} << (8 * i);
    compress(m);
  }
  // The last word holds the length modulo 256 in its top byte and up to seven left-over bytes
  // below it. It is compressed even when nothing is left over, so an empty message still gets one
  // word.
  std::uint64_t last = std::uint64_t{message.size() & 0xFF} << 56;
  for (std::size_t i = whole; i < message.size(); ++i) {
    last |= std::uint64_t{message[i]} << (8 * (i - whole));
  }
  compress(last);
  v2 ^= 0xFF;
  for (int i = 0; i < d_rounds; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Writes the low `width` bytes, lowest first, and drops the rest: 0x0102 at width 4 gives 02 01 00
// 00. `width` may be at most 8.
void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Checks the reference itself, since the entropy test below is only as good as it is. Fifteen
// bytes make one full word and seven left over, so both paths are run.
TEST(ReferenceSipHash, MatchesThePapersTestVector) {
  // SipHash-2-4, key 00..0f, message 00..0e: the paper's Appendix A.
  std::vector<std::uint8_t> message;
  for (int i = 0; i < 15; ++i) message.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(reference_siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message),
            0xa129ca6149be45e5ULL);
}

// The 28 bytes of clock, process and thread are hashed to one seed. Each block then hashes 20
// bytes, ending in the seed and the block number, and four 8-byte results make up the 32.
TEST(DeviceEntropy, IsSipHash13OfClockProcessAndThreadInFourBlocks) {
  const struct {
    std::int64_t nanoseconds;
    std::uint32_t pid;
    std::uint64_t thread;
  } cases[] = {
      {1'700'000'000'123'456'789, 4242, 7},
      {0, 0, 0},  // the epoch itself is no error
      {std::numeric_limits<std::int64_t>::max(), 4294967295u, 18446744073709551615u},
  };
  for (const auto& c : cases) {
    // Compiles only where the system clock counts at least as finely as nanoseconds, since a
    // coarser one would need an explicit cast.
    const std::chrono::system_clock::time_point now{std::chrono::nanoseconds(c.nanoseconds)};
    auto entropy = generate_device_entropy(now, c.pid, c.thread);
    ASSERT_TRUE(entropy) << entropy.error().message();
    ASSERT_EQ(entropy->size(), 32u);

    std::vector<std::uint8_t> seed_stream;
    append_le(seed_stream, static_cast<std::uint64_t>(c.nanoseconds), 8);
    append_le(seed_stream, 0, 8);  // the high half of the 128-bit count
    append_le(seed_stream, c.pid, 4);
    append_le(seed_stream, c.thread, 8);
    const std::uint64_t seed = reference_siphash(1, 3, 0, 0, seed_stream);
    std::vector<std::uint8_t> expected;
    for (std::uint32_t block = 0; block < 4; ++block) {
      std::vector<std::uint8_t> stream;
      append_le(stream, 8, 8);
      append_le(stream, seed, 8);
      append_le(stream, block, 4);
      append_le(expected, reference_siphash(1, 3, 0, 0, stream), 8);
    }
    const auto bytes = entropy->bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected) << c.nanoseconds;
    // Compares neighbouring blocks, the last pair being 2 and 3. They would be equal if the block
    // number were left out of the hash.
    for (std::size_t block = 0; block + 1 < 4; ++block) {
      EXPECT_FALSE(std::equal(bytes.begin() + block * 8, bytes.begin() + block * 8 + 8,
                              bytes.begin() + block * 8 + 8));
    }
    // Another thread of the same moment gives other bytes.
    auto other = generate_device_entropy(now, c.pid, c.thread + 1);
    ASSERT_TRUE(other);
    // In the last case the thread number wraps round to 0, which is still a different input.
    EXPECT_FALSE(std::equal(bytes.begin(), bytes.end(), other->bytes().begin()));
  }
}

// Equal data pointers show that a copy refers to the same bytes instead of duplicating them.
TEST(DeviceEntropy, CopiesShareOneImmutableBuffer) {
  auto entropy = generate_device_entropy();
  ASSERT_TRUE(entropy);
  const DeviceEntropy copy = *entropy;
  EXPECT_EQ(copy.bytes().data(), entropy->bytes().data());
  EXPECT_EQ(copy.size(), 32u);
}

// One nanosecond before the epoch is the nearest failing time; the zero case above shows that the
// epoch itself passes.
TEST(DeviceEntropy, AClockBefore1970IsASystemError) {
  const std::chrono::system_clock::time_point before{std::chrono::nanoseconds(-1)};
  auto entropy = generate_device_entropy(before, 1, 1);
  ASSERT_FALSE(entropy);
  EXPECT_TRUE(std::holds_alternative<SporeError::SystemError>(entropy.error().detail()));
  EXPECT_TRUE(entropy.error().message().starts_with("System error: System time error: "))
      << entropy.error().message();
}

TEST(DeviceEntropy, ThreadNumbersAreStablePerThreadAndDistinctAcrossThreads) {
  const std::uint64_t here = current_thread_number();
  EXPECT_EQ(current_thread_number(), here);
  std::uint64_t there = 0;
  // The join comes before `there` is read, so the plain variable needs no lock or atomic.
  std::thread([&] { there = current_thread_number(); }).join();
  EXPECT_NE(there, here);
  EXPECT_NE(there, 0u);
}

}  // namespace
}  // namespace halvex::spore
