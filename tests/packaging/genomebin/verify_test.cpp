/*
 * Checks that verify reports on the binaries of a genomeBin and of those embedded in it, and that
 * damage to one binary leaves the results of the others alone. Genomes are built in memory and
 * then altered field by field to imitate damage. Outcomes are read from the returned report and
 * from the log, which GenomeBinLog captures. That object changes a shared logger, so it has to
 * exist before verify is called and be gone before another one is made.
 */
#include "packaging/genomebin/verify.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>
#include <vector>

namespace halvex::genomebin {
namespace {

// Captures the library's log as "<level> <message>", debug lines included.
class GenomeBinLog {
 public:
  GenomeBinLog() : logger_(base::module_logger(base::log_targets::kGenomeBin)) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::debug);
  }
  // Undoes the constructor's changes, as the logger can outlive this object. pop_back takes
  // whichever sink is last, so nested captures must end in reverse order.
  ~GenomeBinLog() {
    logger_->sinks().pop_back();
    logger_->set_level(level_);
  }
  // The formatter ends its lines with a line break, which is stripped so that whole lines can be
  // compared.
  std::vector<std::string> lines() const {
    std::vector<std::string> lines = sink_->last_formatted();
    for (auto& line : lines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return lines;
  }
  bool has(std::string_view line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  // Initialised after logger_ and before the constructor body runs, so it holds the level from
  // before the switch to debug. It must stay declared below logger_.
  spdlog::level::level_enum level_ = logger_->level();
  // Keeps the last 64 messages; older ones drop out.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const std::string kPayload(3000, 'z');

GenomeBin two_binaries(std::string name) {
  GenomeBin genome = new_genome_bin(new_manifest(std::move(name)));
  EXPECT_TRUE(add_binary(genome, Arch::X86_64, as_bytes(kPayload)));
  EXPECT_TRUE(add_binary(genome, Arch::Aarch64, as_bytes("aarch64 binary")));
  return genome;
}

// With nothing to check, the report is empty and the genome counts as valid, 0 of 0.
TEST(GenomeBinVerify, EmptyGenomeIsAllValid) {
  GenomeBinLog log;
  const GenomeBin genome = new_genome_bin(new_manifest("empty"));
  EXPECT_EQ(verify(genome).value(), GenomeVerifyReport{});
  EXPECT_TRUE(verify_all_valid(genome).value());
  EXPECT_TRUE(log.has("info Verifying genomeBin: empty"));
  EXPECT_TRUE(log.has("info ✅ All checksums valid (0/0)"));
}

TEST(GenomeBinVerify, IntactBinariesAreValid) {
  GenomeBinLog log;
  const GenomeBin genome = two_binaries("intact");
  const GenomeVerifyReport report = verify(genome).value();
  const std::string hex = checksum_hex(blake3(as_bytes(kPayload)));
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report.at("X86_64"), (BinaryCheck{hex, hex, true}));
  EXPECT_TRUE(report.at("Aarch64").valid);
  EXPECT_TRUE(log.has("debug ✅ X86_64 binary verified"));
  EXPECT_TRUE(log.has("info ✅ All checksums valid (2/2)"));
}

// Each case damages the x86_64 binary only; the aarch64 binary is still checked and valid.
TEST(GenomeBinVerify, DamagedBinaryFailsAloneWithItsReason) {
  // An empty reason_start leaves the wording of the reason open, though the failure line itself is
  // still required. For the last case, 3000 is 0x0BB8, stored lowest byte first; setting the first
  // two bytes to 10 and 0 makes the prefix 10, too small for the output.
  const struct {
    const char* what;
    void (*damage)(CompressedBinary&);
    std::string reason_start;
  } cases[] = {
      {"checksum", [](CompressedBinary& b) { b.checksum[5] ^= 1; },
       "Integrity check failed: checksum mismatch (expected "},
      {"size", [](CompressedBinary& b) { b.original_size = 2999; },
       "Size mismatch: expected 2999 bytes, got 3000 bytes"},
      {"three bytes", [](CompressedBinary& b) { b.data.resize(3); }, ""},
      {"cut block", [](CompressedBinary& b) { b.data.resize(b.data.size() - 3); }, ""},
      {"prefix too small", [](CompressedBinary& b) { b.data[0] = 10, b.data[1] = 0; }, ""},
  };
  for (const auto& c : cases) {
    // A new capture and a new genome per case keep one case's lines and damage out of the next.
    GenomeBinLog log;
    GenomeBin genome = two_binaries("damaged");
    c.damage(genome.binaries.at(Arch::X86_64));
    const GenomeVerifyReport report = verify(genome).value();
    // Read after the damage, since the report quotes the stored checksum, altered or not. The
    // computed side then reads FAILED instead of a hash.
    const std::string expected = checksum_hex(genome.binaries.at(Arch::X86_64).checksum);
    EXPECT_EQ(report.at("X86_64"), (BinaryCheck{expected, "FAILED", false})) << c.what;
    EXPECT_TRUE(report.at("Aarch64").valid) << c.what;
    EXPECT_FALSE(verify_all_valid(genome).value()) << c.what;
    const auto lines = log.lines();
    const std::string start = "error ❌ X86_64 binary verification failed: " + c.reason_start;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with(start);
    })) << c.what;
    EXPECT_TRUE(log.has("error ❌ Verification failed: 1/2 valid")) << c.what;
  }
}

TEST(GenomeBinVerify, ChecksumMismatchNamesBothHashes) {
  GenomeBinLog log;
  GenomeBin genome = two_binaries("flip");
  CompressedBinary& x86 = genome.binaries.at(Arch::X86_64);
  // Taken before the flip: the data stays untouched, so this remains the hash it really has.
  const std::string actual = checksum_hex(x86.checksum);
  x86.checksum[0] ^= 0xFF;
  ASSERT_TRUE(verify(genome));
  EXPECT_TRUE(log.has(fmt::format(
      "error ❌ X86_64 binary verification failed: Integrity check failed: checksum mismatch "
      "(expected {}, got {})",
      checksum_hex(x86.checksum), actual)));
}

// The size prefix only bounds the output: a lying prefix neither allocates what it claims nor,
// when larger than the truth, fails a binary whose hash and size match.
TEST(GenomeBinVerify, SizePrefixIsNotTrusted) {
  const Bytes block = compress(as_bytes(kPayload)).value();
  const struct {
    std::uint32_t prefix;
    bool decodes;
  } cases[] = {{0xFFFF'FFFF, true}, {3001, true}, {3000, true}, {2999, false}, {0, false}};
  // Overwrites the four prefix bytes lowest first, so 3001 becomes B9 0B 00 00. The block still
  // holds 3000 bytes of output: a bound of 2999 or 0 is too small and fails, larger ones give the
  // full payload.
  for (const auto& c : cases) {
    Bytes data = block;
    for (int i = 0; i < 4; ++i)
      data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c.prefix >> (8 * i));
    const auto decoded = decompress(data);
    ASSERT_EQ(decoded.has_value(), c.decodes) << c.prefix;
    if (c.decodes) {
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), kPayload);
    }
  }
  GenomeBin genome = two_binaries("prefix");
  // Raises the prefix from 3000 to 0x7F000BB8, over two billion; the checksum and original_size
  // still match.
  genome.binaries.at(Arch::X86_64).data[3] = 0x7F;
  EXPECT_TRUE(verify_all_valid(genome).value());
}

TEST(GenomeBinVerify, EmbeddedGenomesReportUnderTheirPosition) {
  GenomeBinLog log;
  GenomeBin outer = two_binaries("outer");
  outer.embedded_genomes.push_back(two_binaries("first"));
  GenomeBin broken = two_binaries("second");
  broken.binaries.at(Arch::X86_64).checksum[0] ^= 1;
  GenomeBin middle = new_genome_bin(new_manifest("middle"));
  middle.embedded_genomes.push_back(std::move(broken));
  outer.embedded_genomes.push_back(std::move(middle));

  const GenomeVerifyReport report = verify(outer).value();
  std::vector<std::string> keys;
  for (const auto& [key, check] : report) keys.push_back(key);
  // Keys use positions, not names: the damaged genome is at index 0 of middle, which is at index 1
  // of outer. middle has no binaries and adds no key of its own. Capitals sort before the e of
  // embedded.
  EXPECT_EQ(keys, (std::vector<std::string>{"Aarch64", "X86_64", "embedded[0]/Aarch64",
                                            "embedded[0]/X86_64", "embedded[1]/embedded[0]/Aarch64",
                                            "embedded[1]/embedded[0]/X86_64"}));
  EXPECT_FALSE(report.at("embedded[1]/embedded[0]/X86_64").valid);
  EXPECT_FALSE(verify_all_valid(outer).value());
  EXPECT_TRUE(log.has("debug Verifying embedded genome: second"));
  EXPECT_TRUE(log.has("error ❌ Verification failed: 1/2 valid"));  // the broken genome itself
  // Three genomes with two binaries each make six, and the one altered checksum leaves five valid.
  EXPECT_TRUE(log.has("error ❌ Verification failed: 5/6 valid"));  // the outer one
}

}  // namespace
}  // namespace halvex::genomebin
