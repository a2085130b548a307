// `halvex genome` against independent tools: the checksum must be what b3sum computes, the
// compressed data a plain LZ4 block that the lz4 command decodes, and a genomeBin assembled from
// lz4's own block and b3sum's checksum must pass `genome verify`.

#include "base/json/read.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace halvex::genome_e2e {
namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;
using test_support::CompletedRun;

// Takes the first PATH entry, in order, that holds a file this process may execute, as the shell
// would. An unset PATH falls back to "/usr/bin:/bin". An empty result lets the test skip itself
// rather than fail on a machine without the tool.
std::optional<fs::path> tool_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A command that runs and exits non-zero still comes back as a value, so callers must check the
// status themselves. The relative file names in argv resolve against dir.
CompletedRun run_in(const fs::path& dir, std::vector<std::string> argv) {
  test_support::SpawnOptions options;
  options.working_directory = dir;
  return ChildProcess::run_to_completion(std::move(argv), std::move(options),
                                         std::chrono::seconds(60))
      .value();
}

CompletedRun halvex_in(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), test_support::built_executable("halvex").value().string());
  return run_in(dir, std::move(args));
}

// A file that cannot be opened reads as an empty string, so a missing output shows up in the
// caller's next check.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Only the low `held` bits of `bits` are still unread; older ones shift out of the unsigned value
// harmlessly. For "TW", 19 and 22 give 1238 with 12 bits held, and 1238 >> 4 is 77, "M". Input
// must be alphabet characters, and reading stops at the first "=".
std::string from_base64(std::string_view text) {
  std::string out;
  unsigned bits = 0;
  int held = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<unsigned>(kAlphabet.find(c));
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  return out;
}

// A short last group is filled with zero bits, and n bytes yield n + 1 characters before the
// padding. The single byte "M" makes v 0x4D0000, which gives "TQ==".
std::string to_base64(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=');
    }
  }
  return out;
}

// Least significant byte first: 300000 is 0x000493E0 and becomes E0 93 04 00. Only the low 32 bits
// of n are kept.
std::string le32(std::size_t n) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out;
}

// Each number must be below 256, because its upper part indexes a table of 16 digits. 171 gives 10
// and 11, so "ab".
std::string hex_of(const boost::json::array& numbers) {
  std::string out;
  for (const auto& number : numbers) {
    const auto byte = static_cast<unsigned>(number.to_number<std::uint64_t>());
    out.push_back("0123456789abcdef"[byte >> 4]);
    out.push_back("0123456789abcdef"[byte & 15]);
  }
  return out;
}

TEST(GenomeCommands, AgreeWithB3sumAndLz4) {
  const auto b3sum = tool_on_path("b3sum");
  const auto lz4 = tool_on_path("lz4");
  if (!b3sum || !lz4) GTEST_SKIP() << "needs b3sum and lz4 on PATH";

  test_support::TempDir temp;
  const fs::path dir = temp.path();
  // 300 KB, part noise and part repetition, so the block holds literals and matches.
  std::string binary;
  // A fixed seed makes the input the same on each run. The draws use bits from 8 upwards, since
  // the lowest bits of such a generator repeat after very few steps.
  std::uint32_t state = 12345;
  while (binary.size() < 300'000) {
    state = state * 1103515245u + 12345u;
    // About one draw in four appends a run of 0 to 63 equal bytes, the others a single byte.
    if ((state >> 16) % 4 == 0) {
      binary.append(std::string((state >> 8) % 64, static_cast<char>(state >> 24)));
    } else {
      binary.push_back(static_cast<char>(state >> 16));
    }
  }
  // The last run can overshoot by up to 62 bytes, and the size checks below need exactly 300,000.
  binary.resize(300'000);
  write_all(dir / "f", binary);

  const CompletedRun built = halvex_in(
      dir, {"genome", "build", "--binary-x86-64", "f", "--name", "demo", "-o", "d.genome"});
  ASSERT_TRUE(built.status.success()) << built.err;

  const std::string b3 = run_in(dir, {b3sum->string(), "--no-names", "f"}).out.substr(0, 64);
  boost::json::value genome = json::read(read_all(dir / "d.genome")).value();
  // A reference into genome, so later changes through x86 are what serialize(genome) writes.
  boost::json::object& x86 = genome.at("binaries").at("x86_64").as_object();
  EXPECT_EQ(hex_of(x86.at("checksum").as_array()), b3);
  EXPECT_EQ(x86.at("original_size").to_number<std::uint64_t>(), 300'000u);

  // "data" less its size prefix, framed as an lz4 legacy stream.
  const std::string data = from_base64(x86.at("data").as_string());
  ASSERT_EQ(data.substr(0, 4), le32(300'000));
  const std::string block = data.substr(4);
  // The legacy format puts the compressed length before each block, after the four magic bytes.
  // None of those is zero, so the literal converts to a string whole.
  write_all(dir / "ours.lz4", "\x02\x21\x4C\x18" + le32(block.size()) + block);
  const CompletedRun decoded = run_in(dir, {lz4->string(), "-d", "-c", "ours.lz4"});
  ASSERT_TRUE(decoded.status.success()) << decoded.err;
  EXPECT_TRUE(decoded.out == binary);

  // lz4's own block (its legacy stream less the 8 header bytes) with b3sum's checksum.
  ASSERT_TRUE(run_in(dir, {lz4->string(), "-l", "-q", "-f", "f", "theirs.lz4"}).status.success());
  // Dropping 8 bytes leaves one bare block only because the input fits the legacy format's 8 MB
  // block; a larger one would leave further length fields inside.
  const std::string theirs = read_all(dir / "theirs.lz4").substr(8);
  x86["data"] = to_base64(le32(binary.size()) + theirs);
  write_all(dir / "theirs.genome", boost::json::serialize(genome));
  const CompletedRun verified = halvex_in(dir, {"genome", "verify", "theirs.genome"});
  EXPECT_TRUE(verified.status.success()) << verified.err;

  boost::json::array& checksum = x86.at("checksum").as_array();
  // Adding one modulo 256 changes the byte whatever it was and keeps it a valid byte: 255 becomes
  // 0. The compressed data stays good, so the checksum alone is at fault.
  checksum[7] = (checksum[7].to_number<std::uint64_t>() + 1) % 256;
  write_all(dir / "bad.json", boost::json::serialize(genome));
  const CompletedRun refused = halvex_in(dir, {"genome", "verify", "bad.json"});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_NE(refused.err.find("Checksum verification failed"), std::string::npos) << refused.err;

  const CompletedRun info = halvex_in(dir, {"genome", "info", "d.genome"});
  ASSERT_TRUE(info.status.success()) << info.err;
  // The log shares standard output and is written from its own thread, so its start-up lines
  // may come before or after the manifest's: the manifest's lines stand together, in order.
  EXPECT_NE(
      info.out.find(
          "GenomeBin: demo\n  Version: 1.0.0\n  Description: \n  Architectures:\n    - X86_64\n"),
      std::string::npos)
      << info.out;

  const CompletedRun listed = halvex_in(dir, {"genome", "list", "."});
  ASSERT_TRUE(listed.status.success()) << listed.err;
  EXPECT_NE(listed.out.find("  demo v1.0.0 ([\"X86_64\"])\n"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace halvex::genome_e2e
