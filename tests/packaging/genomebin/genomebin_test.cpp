/*
 * Checks how a genomeBin is put together, written as JSON, read back, loaded from files and
 * listed. Genomes built in code start from new_manifest with the fixed time kCreated and gain
 * binaries through add_binary, which also fills the manifest's architecture list; to_json_pretty
 * writes them and from_json_slice reads them. Unusual and malformed texts are put together by
 * document, binary and numbers instead, whose arguments are pasted in as raw JSON. Tests that
 * touch the disk work in a temporary directory of their own.
 */
#include "packaging/genomebin/genomebin.hpp"

#include "base/json/write.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvex::genomebin {
namespace {

using namespace std::chrono;

// A fixed time in whole seconds keeps the expected texts reproducible; it is written as
// 2026-01-02T03:04:05+00:00, without a fraction.
const base::UtcTime kCreated = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};

// Gives a view, not a copy, so the text must outlive the span. A literal's terminating zero is
// left out.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Gathers the forms the writer has to get right: an escaped quote, a non-ASCII letter, an empty
// binary, a null and a set nucleus_atomic, and a genome inside another. Manifest fields are set
// before the manifest is moved in.
GenomeBin sample_genome() {
  GenomeManifest manifest = new_manifest("demo", kCreated);
  manifest.version = "1.0.0";
  manifest.description = "a \"quoted\" é";
  manifest.capabilities = {"compute"};
  GenomeBin genome = new_genome_bin(std::move(manifest));
  EXPECT_TRUE(add_binary(genome, Arch::X86_64, {}));
  GenomeManifest inner = new_manifest("inner", kCreated);
  inner.nucleus_atomic = "tower";
  genome.embedded_genomes.push_back(new_genome_bin(std::move(inner)));
  return genome;
}

// Two-space indent, one checksum number per line, empty containers on their key's line, no
// line break at the end.
constexpr std::string_view kSampleText = R"json({
  "manifest": {
    "name": "demo",
    "version": "1.0.0",
    "description": "a \"quoted\" é",
    "architectures": [
      "x86_64"
    ],
    "nucleus_atomic": null,
    "capabilities": [
      "compute"
    ],
    "created_at": "2026-01-02T03:04:05+00:00",
    "format_version": "3.0.0"
  },
  "binaries": {
    "x86_64": {
      "arch": "x86_64",
      "data": "AAAAAAA=",
      "original_size": 0,
      "checksum": [
        175,
        19,
        73,
        185,
        245,
        249,
        161,
        166,
        160,
        64,
        77,
        234,
        54,
        220,
        201,
        73,
        155,
        203,
        37,
        201,
        173,
        193,
        18,
        183,
        204,
        154,
        147,
        202,
        228,
        31,
        50,
        98
      ]
    }
  },
  "embedded_genomes": [
    {
      "manifest": {
        "name": "inner",
        "version": "0.1.0",
        "description": "",
        "architectures": [],
        "nucleus_atomic": "tower",
        "capabilities": [],
        "created_at": "2026-01-02T03:04:05+00:00",
        "format_version": "3.0.0"
      },
      "binaries": {},
      "embedded_genomes": []
    }
  ]
})json";

// Compares the text, then the value read from it, then the text written from that value, so a loss
// in reading shows in one of the last two.
TEST(GenomeBinJson, PrettyTextIsExactAndRoundTrips) {
  const GenomeBin genome = sample_genome();
  const auto text = to_json_pretty(genome);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kSampleText);

  const auto read = from_json_slice(*text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, genome);
  EXPECT_EQ(to_json_pretty(*read).value(), *text);
}

// A one-line genomeBin whose parts can be replaced by the cases below.
std::string document(std::string_view manifest_extra = "", std::string_view binaries = "{}",
                     std::string_view top_extra = "") {
  // Doubled braces are literal braces to fmt. Both extras land after an existing member and must
  // begin with their own comma. format_version, nucleus_atomic and embedded_genomes are left out,
  // so that their defaults can be tested.
  return fmt::format(
      R"({{"manifest":{{"name":"n","version":"1","description":"","architectures":["arm"],)"
      R"("capabilities":[],"created_at":"t"{}}},"binaries":{}{}}})",
      manifest_extra, binaries, top_extra);
}

// Checks none of its arguments, so cases can pass a wrong checksum length or bad data. extra
// follows the checksum array and needs a leading comma.
std::string binary(std::string_view arch, std::string_view checksum_numbers,
                   std::string_view data = "AAAAAAA=", std::string_view extra = "") {
  return fmt::format(R"({{"arch":"{}","data":"{}","original_size":0,"checksum":[{}]{}}})", arch,
                     data, checksum_numbers, extra);
}

// numbers(3) gives 7,7,7 and a count of 0 an empty string. value is not held to a byte, which the
// 256 case uses.
std::string numbers(int count, int value = 7) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(value);
  return out;
}

TEST(GenomeBinJson, ReadingFillsDefaultsAndSkipsWhatItDoesNotKnow) {
  const auto plain = from_json_slice(document() + "\n");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->manifest.format_version, "3.0.0");
  EXPECT_EQ(plain->manifest.nucleus_atomic, std::nullopt);
  EXPECT_TRUE(plain->embedded_genomes.empty());
  EXPECT_EQ(plain->manifest.architectures, std::vector<Arch>{Arch::Arm});

  const auto null_nucleus = from_json_slice(document(R"(,"nucleus_atomic":null)"));
  ASSERT_TRUE(null_nucleus) << null_nucleus.error().message;
  EXPECT_EQ(null_nucleus->manifest.nucleus_atomic, std::nullopt);

  // Unknown members everywhere; "arm" twice keeps the second; the key is not compared with "arch".
  const std::string binaries =
      fmt::format(R"({{"arm":{},"arm":{}}})", binary("riscv64", numbers(32, 1)),
                  binary("x86_64", numbers(32, 2), "AAAAAAA=", R"(,"x":[1])"));
  // The first arm entry says riscv64 with checksum numbers of 1, the second x86_64 with 2. Finding
  // x86_64 and 2 under Arch::Arm shows that the later entry won and that its arch may differ from
  // its key.
  const auto tolerant = from_json_slice(
      document(R"(,"extra":{"deep":[{}]})", binaries, R"(,"embedded_genomes":[],"more":null)"));
  ASSERT_TRUE(tolerant) << tolerant.error().message;
  ASSERT_EQ(tolerant->binaries.size(), 1u);
  const CompressedBinary& arm = tolerant->binaries.at(Arch::Arm);
  EXPECT_EQ(arm.arch, Arch::X86_64);
  EXPECT_EQ(arm.checksum[31], 2);
}

TEST(GenomeBinJson, ReadingErrorsNameTheFaultAndWhere) {
  // The table's texts are a single line, so the column of the last byte equals the length. That
  // position is expected even where the faulty member lies earlier.
  const auto at_end = [](const std::string& text) {
    return fmt::format(" at line 1 column {}", text.size());
  };
  const std::string no_binaries = R"({"manifest":{}})";
  const std::string empty = R"({"embedded_genomes":[]})";
  // The 11 characters are the name member with its comma. Both document() calls give the same
  // text, so a position found in one fits the other.
  const std::string no_name = document().replace(document().find(R"("name":"n",)"), 11, "");
  // A repeated manifest field is an error, unlike a repeated key in binaries, where the later
  // entry wins.
  const std::string twice = document(R"(,"name":"again")");
  const std::string upper =
      document("", fmt::format(R"({{"X86_64":{}}})", binary("x86_64", numbers(32))));
  const std::string short_sum =
      document("", fmt::format(R"({{"arm":{}}})", binary("arm", numbers(31))));
  // One number too many is reported as trailing characters, not as a wrong length like the 31
  // above.
  const std::string long_sum =
      document("", fmt::format(R"({{"arm":{}}})", binary("arm", numbers(33))));
  const std::string big_number =
      document("", fmt::format(R"({{"arm":{}}})", binary("arm", numbers(32, 256))));
  // Base64 data without its final padding is refused. The message is not pinned, so this case
  // stays outside the table.
  const std::string unpadded =
      document("", fmt::format(R"({{"arm":{}}})", binary("arm", numbers(32), "AAAAAAA")));
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {empty, "missing field `manifest`"},
      {no_binaries, "missing field `name`"},
      {R"({"manifest":{"name":"n","version":"1","description":"","architectures":[],)"
       R"("capabilities":[],"created_at":"t"}})",
       "missing field `binaries`"},
      {no_name, "missing field `name`"},
      {twice, "duplicate field `name`"},
      {upper, "unknown variant `X86_64`, expected one of `x86_64`, `aarch64`, `arm`, `riscv64`"},
      {short_sum, "invalid length 31, expected an array of length 32"},
      {long_sum, "trailing characters"},
      {big_number, "invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) {
    const auto read = from_json_slice(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.message + at_end(c.text)) << c.text;
  }
  EXPECT_FALSE(from_json_slice(unpadded));

  const std::string two = document() + " " + document();
  const auto trailing = from_json_slice(two);
  ASSERT_FALSE(trailing);
  // The first document ends at column size, the blank stands at size + 1, and the second opening
  // brace, the first unexpected character, at size + 2.
  EXPECT_EQ(trailing.error().message,
            fmt::format("trailing characters at line 1 column {}", document().size() + 2));
  // The top-level error keeps the reading error's text.
  EXPECT_EQ(from_bytes(empty).error().message(), "missing field `manifest`" + at_end(empty));
}

// What counts is how many brackets are open at once. Each embedding adds two, the embedded_genomes
// array and the inner object, so genome n opens at depth 2n - 1. Its architectures array reaches
// 2n + 1, a binary's checksum array 2n + 2. So 63 bare genomes reach 127 and 62 with a binary 126,
// which are read; 64 bare ones reach 129 and 63 with a binary 128, which are refused.
TEST(GenomeBinJson, NestingDeeperThanTheLimitIsRefusedThoughWritten) {
  const auto chain = [](int levels, bool deepest_has_binary) {
    GenomeBin deepest = new_genome_bin(new_manifest("g", kCreated));
    if (deepest_has_binary) {
      EXPECT_TRUE(add_binary(deepest, Arch::Arm, bytes_of("x")));
    }
    // Starts at 1 because the innermost genome is already one level. Each round wraps the chain so
    // far and makes the wrapper the next one to be wrapped.
    for (int i = 1; i < levels; ++i) {
      GenomeBin outer = new_genome_bin(new_manifest("g", kCreated));
      outer.embedded_genomes.push_back(std::move(deepest));
      deepest = std::move(outer);
    }
    return to_json_pretty(deepest).value();
  };
  EXPECT_TRUE(from_json_slice(chain(63, false)));
  EXPECT_TRUE(from_json_slice(chain(62, true)));
  for (const auto& text : {chain(64, false), chain(63, true)}) {
    const auto read = from_json_slice(text);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message.starts_with("recursion limit exceeded at line "))
        << read.error().message;
  }
}

// Members come out in alphabetical order, so arm precedes x86_64 although it was added later.
// Arrays are not sorted: architectures stays x86_64, arm.
TEST(GenomeBinJson, ValueFormSortsMembersAtEveryLevel) {
  GenomeBin genome = new_genome_bin(new_manifest("v", kCreated));
  ASSERT_TRUE(add_binary(genome, Arch::X86_64, {}));
  ASSERT_TRUE(add_binary(genome, Arch::Arm, {}));
  const std::string text = json::to_text(list_to_json_value(std::vector<GenomeBin>{genome}));
  EXPECT_TRUE(text.starts_with(R"([{"binaries":{"arm":{"arch":"arm","checksum":[175,)")) << text;
  EXPECT_NE(text.find(R"("data":"AAAAAAA=","original_size":0},"x86_64":)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(
      R"("embedded_genomes":[],"manifest":{"architectures":["x86_64","arm"],"capabilities":[],)"
      R"("created_at":"2026-01-02T03:04:05+00:00","description":"","format_version":"3.0.0",)"
      R"("name":"v","nucleus_atomic":null,"version":"0.1.0"}}])"))
      << text;
}

TEST(GenomeBinAssembly, AddingKeepsOneBinaryPerArchitectureInFirstAdditionOrder) {
  GenomeBin genome = new_genome_bin(new_manifest("a", kCreated));
  ASSERT_TRUE(add_binary(genome, Arch::X86_64, bytes_of("first")));
  ASSERT_TRUE(add_binary(genome, Arch::Aarch64, bytes_of("other")));
  // Replaces the first x86_64 binary but keeps its place in architectures, so the list neither
  // grows nor changes order.
  ASSERT_TRUE(add_binary(genome, Arch::X86_64, bytes_of("second binary")));
  EXPECT_EQ(genome.manifest.architectures, (std::vector<Arch>{Arch::X86_64, Arch::Aarch64}));
  ASSERT_EQ(genome.binaries.size(), 2u);
  const CompressedBinary& x86 = genome.binaries.at(Arch::X86_64);
  EXPECT_EQ(x86.original_size, 13u);
  EXPECT_EQ(x86.checksum, blake3(bytes_of("second binary")));
  // The data starts with the uncompressed size in four bytes, lowest first; the 13 characters of
  // the second binary give 13, 0, 0, 0.
  EXPECT_EQ((std::vector<std::uint8_t>(x86.data.begin(), x86.data.begin() + 4)),
            (std::vector<std::uint8_t>{13, 0, 0, 0}));

  ASSERT_TRUE(add_binary(genome, Arch::Arm, {}));
  const CompressedBinary& empty = genome.binaries.at(Arch::Arm);
  // Empty input is still stored: four zero bytes for the size, then a single byte of compressed
  // block.
  EXPECT_EQ(empty.data, Bytes(5, 0));
  EXPECT_EQ(empty.original_size, 0u);
  EXPECT_EQ(checksum_hex(empty.checksum),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// The architecture may be entered only once the file has been read; otherwise Aarch64 would stand
// in the manifest with no binary behind it. message() gives the outer context, full() adds the
// cause.
TEST(GenomeBinAssembly, MissingBinaryFileLeavesTheGenomeUnchanged) {
  test_support::TempDir dir;
  GenomeBin genome = new_genome_bin(new_manifest("a", kCreated));
  ASSERT_TRUE(add_binary(genome, Arch::X86_64, bytes_of("kept")));
  const GenomeBin before = genome;
  const std::string missing = dir.file("missing");
  const auto added = add_binary_file(genome, Arch::Aarch64, missing);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "Failed to read binary: " + missing);
  EXPECT_EQ(added.error().full(),
            "Failed to read binary: " + missing + ": No such file or directory");
  EXPECT_EQ(genome, before);
}

// Genome and binary files are named by users or found in listed directories: what is not a
// regular file is refused before a byte is read, so a FIFO or a device cannot hold the reader.
TEST(GenomeBinFiles, WhatIsNoRegularFileIsRefusedAtOnce) {
  test_support::TempDir dir;
  const std::filesystem::path fifo = dir.path() / "fifo.genome";
  const std::filesystem::path zero = dir.path() / "zero.json";
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so reading
  // either without a prior check would hang the test. zero.json is a link, so the check has to
  // look at its target.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", zero);
  for (const auto& path : {fifo, zero}) {
    SCOPED_TRACE(path.string());
    const auto read = read_file(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "not a regular file");
    GenomeBin genome = new_genome_bin(new_manifest("a", kCreated));
    const auto added = add_binary_file(genome, Arch::X86_64, path);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().full(),
              "Failed to read binary: " + path.string() + ": not a regular file");
  }
  // A listing passes them over like any file that does not parse.
  std::ofstream(dir.path() / "one.json")
      << to_json_pretty(new_genome_bin(new_manifest("one", kCreated))).value();
  EXPECT_EQ(list_genome_bins(dir.path()).value(),
            (std::vector<GenomeListEntry>{{"one", "0.1.0", {}}}));
}

// Without a fraction the text has 19 characters plus 6 for the offset, which makes 25. Fractions
// grow in groups of three digits: 120ms is written .120 and gives 29, 120us is .000120 and gives
// 32, nine digits give 35.
TEST(GenomeBinAssembly, CreationTimeShowsTheFewestFractionDigits) {
  const struct {
    nanoseconds fraction;
    std::size_t length;
  } cases[] = {{0ns, 25}, {120ms, 29}, {120us, 32}, {123456789ns, 35}};
  for (const auto& c : cases) {
    const std::string text = new_manifest("t", kCreated + c.fraction).created_at;
    EXPECT_EQ(text.size(), c.length) << text;
    EXPECT_TRUE(text.ends_with("+00:00")) << text;
  }
}

TEST(GenomeBinListing, ListsParsableJsonAndGenomeFilesOnly) {
  test_support::TempDir dir;
  // A directory that does not exist gives an empty list, whereas the path of a file, tried at the
  // end, is an error.
  EXPECT_EQ(list_genome_bins(dir.path() / "absent").value(), std::vector<GenomeListEntry>{});

  GenomeBin genome = new_genome_bin(new_manifest("one", kCreated));
  genome.manifest.architectures = {Arch::Aarch64, Arch::X86_64};
  const std::string text = to_json_pretty(genome).value();
  const auto write = [&](std::string_view name, std::string_view content) {
    std::ofstream(dir.path() / name) << content;
  };
  write("one.json", text);
  write("two.genome", document());
  // The content is a valid genomeBin, so the name alone keeps these files out: the extension's
  // case matters, more.genome.bak ends in .bak, and std::filesystem sees no extension in .genome
  // or .json.
  for (auto name : {"upper.JSON", "more.genome.bak", ".genome", ".json"}) write(name, text);
  write("other.json", R"({"not":"a genome"})");
  write("broken.genome", "{");
  std::filesystem::create_directory(dir.path() / "folder.json");

  auto listed = list_genome_bins(dir.path()).value();
  // Directory order is unspecified, so the entries are sorted before comparing.
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  // The architectures come from the manifest, as neither file holds a binary, and are spelled Arm
  // or Aarch64, not as in the JSON.
  EXPECT_EQ(listed, (std::vector<GenomeListEntry>{{"n", "1", {"Arm"}},
                                                  {"one", "0.1.0", {"Aarch64", "X86_64"}}}));
  EXPECT_FALSE(list_genome_bins(dir.path() / "one.json"));
}

}  // namespace
}  // namespace halvex::genomebin
