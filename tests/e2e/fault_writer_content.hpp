#pragma once

// What generation g of each file the fault writer rewrites holds, shared by the writer and the
// kill tests that read what it leaves: a whole file names its generation and carries exactly
// that generation's filler, so a torn file or one mixed from two generations does not match.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::test_support::fault_writer {

inline constexpr std::string_view kGenerationPrefix = "gen-";
inline constexpr std::string_view kLineageSeedName = ".lineage.seed";
inline constexpr std::string_view kGenomeId = "fault";
// Large enough that a write takes a while and a kill often lands inside one.
inline constexpr std::size_t kFillerBytes = 192 * 1024;

inline std::string generation_text(std::uint64_t g) {
  return std::string(kGenerationPrefix) + std::to_string(g);
}

// The generation a "gen-<g>" text names; none for anything else.
inline std::optional<std::uint64_t> generation_of(std::string_view text) {
  if (!text.starts_with(kGenerationPrefix) || text.size() == kGenerationPrefix.size()) {
    return std::nullopt;
  }
  std::uint64_t g = 0;
  for (const char c : text.substr(kGenerationPrefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    g = g * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return g;
}

// Letters only (no character any of the file formats escapes), different for every generation.
inline std::string filler(std::uint64_t g) {
  std::string out(kFillerBytes, 'a');
  std::uint64_t state = g * 0x9E3779B97F4A7C15ULL + 1;
  for (char& c : out) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>('a' + (state >> 33) % 26);
  }
  return out;
}

// The 32 bytes of generation g's lineage seed.
inline std::string seed_bytes(std::uint64_t g) {
  std::string out(32, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>((g * 31 + i * 7) & 0xFF);
  }
  return out;
}

}  // namespace halvex::test_support::fault_writer
