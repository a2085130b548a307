#pragma once

// The few primitives the client side of the secure channel computes itself: random bytes from the
// operating system's generator and HMAC-SHA-256.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvex::core::secure_channel {

inline constexpr std::size_t kHmacSha256Bytes = 32;

// `count` bytes from a cryptographically secure generator (OpenSSL's per-thread DRBG, seeded
// from the operating system). Aborts the process when the generator fails: continuing with
// predictable nonces would be worse.
std::vector<std::uint8_t> random_bytes(std::size_t count);

// HMAC-SHA-256 of `data` under `key` (a key longer than the block is hashed first, as HMAC
// prescribes).
std::array<std::uint8_t, kHmacSha256Bytes> hmac_sha256(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> data);

}  // namespace halvex::core::secure_channel
