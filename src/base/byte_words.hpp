#pragma once

// Tests on eight bytes of a text at once, for the scans that copy long runs of bytes needing no
// care and stop at the few that do. A word holds its first byte lowest. Each test is nonzero
// exactly when some byte of the word passes it, and marks the high bit of the first such byte; a
// borrow may also mark bytes after it, never one before.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace halvex::base::byte_words {

inline constexpr std::size_t kWordBytes = sizeof(std::uint64_t);
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// The eight bytes at `at`, of which there must be eight, the first lowest.
inline std::uint64_t load(const char* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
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

// Some byte is 0x7F (DEL) or above: not printable ASCII, with any_below(word, 0x20). Exact for
// every byte: a byte's low seven bits plus one carry into its own high bit at most.
constexpr std::uint64_t any_del_or_above(std::uint64_t word) {
  return (((word & ~kHigh) + kOnes) | word) & kHigh;
}

// The first byte of `text` from `pos` on that needs care, or text.size() when none does; `marks`
// is an or of the tests above, which says which bytes need care. The lowest mark is exact, so it
// gives the byte at once.
template <class Marks>
std::size_t find_first(std::string_view text, std::size_t pos, Marks marks) {
  const auto first_marked = [](std::uint64_t marked) {
    return static_cast<std::size_t>(std::countr_zero(marked)) / 8;
  };
  while (pos + kWordBytes <= text.size()) {
    if (const std::uint64_t marked = marks(load(text.data() + pos)); marked != 0) {
      return pos + first_marked(marked);
    }
    pos += kWordBytes;
  }
  if (pos >= text.size()) return text.size();
  // The last few bytes, in a word of their own: the marks of the bytes past the end, which come
  // after them, are dropped.
  const std::size_t left = text.size() - pos;
  char last[kWordBytes] = {};
  std::memcpy(last, text.data() + pos, left);
  const std::uint64_t marked = marks(load(last)) & ((std::uint64_t{1} << (8 * left)) - 1);
  return marked != 0 ? pos + first_marked(marked) : text.size();
}

}  // namespace halvex::base::byte_words
