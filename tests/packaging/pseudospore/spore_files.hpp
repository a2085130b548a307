#pragma once

// Building pseudoSpore directories for the tests: a complete valid one, and file helpers to
// spoil it one file at a time.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace halvex::pseudospore::testing {

// BLAKE3 of "abc" and of no bytes, as b3sum prints them.
inline constexpr std::string_view kAbcDigest =
    "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";
inline constexpr std::string_view kEmptyDigest =
    "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A directory that loads: two data files listed with their digests.
inline void write_valid_spore(const std::filesystem::path& dir) {
  write_file(dir / "scope.toml",
             "[artifact]\nname = \"spore-1\"\nversion = \"2.0\"\ntype = \"pseudoSpore\"\n");
  write_file(dir / "validation.json", R"({"modules":[{"name":"m","status":"PASS"}]})");
  write_file(dir / "receipts/environment.toml", "[hardware]\narch = \"x\"\n[software]\n");
  write_file(dir / "provenance/ferment_transcript.json",
             R"({"dataset_id":"ds","spring":"sp","braid_id":null})");
  write_file(dir / "README.md", "# spore\n");
  write_file(dir / "data/content.json", "abc");
  write_file(dir / "data/empty.bin", "");
  write_file(dir / "receipts/checksums.blake3",
             std::string("# listed files\n") + std::string(kAbcDigest) + "  data/content.json\n" +
                 std::string(kEmptyDigest) + "  data/empty.bin\n");
}

}  // namespace halvex::pseudospore::testing
