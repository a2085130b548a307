#pragma once

// Tests on eight bytes of a text at once, for the scans that copy long runs of bytes needing no
// care and stop at the few that do. Each test is nonzero exactly when some byte of the word
// passes it; which byte it was is found by looking at the eight one by one.

#include <cstdint>
#include <cstring>

namespace halvex::base::byte_words {

inline constexpr std::size_t kWordBytes = sizeof(std::uint64_t);
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// The eight bytes at `at`, of which there must be eight.
inline std::uint64_t load(const char* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Some byte is below `limit`, which is at most 0x80.
constexpr std::uint64_t any_below(std::uint64_t word, std::uint64_t limit) {
  return (word - kOnes * limit) & ~word & kHigh;
}

// Some byte is `byte`.
constexpr std::uint64_t any_equal(std::uint64_t word, unsigned char byte) {
  return any_below(word ^ (kOnes * byte), 1);
}

// Some byte is 0x80 or above: not ASCII.
constexpr std::uint64_t any_not_ascii(std::uint64_t word) { return word & kHigh; }

}  // namespace halvex::base::byte_words
