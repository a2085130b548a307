/*
 * Decodes, hashes and measures each binary of a genomeBin and gathers the outcomes in one report.
 * verify hands each binary to check_binary, which calls decompress and then compares the hash and
 * the length with the stored record. It then calls itself for each embedded genome and merges that
 * report under prefixed keys. A binary that fails becomes an entry with valid set to false, not an
 * error, so the remaining binaries are still checked. verify_all_valid runs the same walk and
 * reduces the report to one bool.
 */
#include "packaging/genomebin/verify.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <fmt/format.h>
#include <lz4.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

namespace halvex::genomebin {

namespace {

// One LZ4 block cannot expand its input by more than 255 times (a length byte of 255 adds 255
// output bytes), so this bounds the output whatever the size prefix claims.
constexpr std::uint64_t kMaxExpansion = 255;

// Why a binary is not what its record says, or nothing when it is.
std::optional<std::string> check_binary(const CompressedBinary& binary) {
  // The hash is compared before the length, so bytes that differ in both are reported as a
  // checksum mismatch. The size message appears only when the content is right but original_size
  // disagrees with it.
  auto decoded = decompress(binary.data);
  if (!decoded) return std::move(decoded.error());
  const Checksum actual = blake3(*decoded);
  if (actual != binary.checksum) {
    return fmt::format("Integrity check failed: checksum mismatch (expected {}, got {})",
                       checksum_hex(binary.checksum), checksum_hex(actual));
  }
  if (decoded->size() != binary.original_size) {
    return fmt::format("Size mismatch: expected {} bytes, got {} bytes", binary.original_size,
                       decoded->size());
  }
  return std::nullopt;
}

}  // namespace

boost::system::result<Bytes, std::string> decompress(std::span<const std::uint8_t> data) {
  if (data.size() < 4) {
    return fmt::format("data of {} bytes is shorter than its 4-byte size prefix", data.size());
  }
  std::uint64_t claimed = 0;
  // Going from byte 3 down to byte 0 reads the prefix as little-endian on any host: 10 01 00 00
  // (hex) gives 0x110, or 272.
  for (int i = 3; i >= 0; --i) claimed = (claimed << 8) | data[static_cast<std::size_t>(i)];
  const std::span<const std::uint8_t> block = data.subspan(4);
  // LZ4_decompress_safe takes its sizes as int, so a longer block would not survive the cast
  // below.
  if (block.size() > static_cast<std::size_t>(INT_MAX)) {
    return fmt::format("LZ4 block of {} bytes is larger than one block can be", block.size());
  }
  // The prefix alone is never trusted for the allocation: a few bytes could claim 4 GiB.
  const std::uint64_t capacity =
      std::min({claimed, kMaxExpansion * block.size(), static_cast<std::uint64_t>(INT_MAX)});
  // A 10-byte block whose prefix claims 4 GiB gets a buffer of 2550 bytes. A prefix below the real
  // length leaves too little room, and the decoder then fails.
  Bytes out(static_cast<std::size_t>(capacity));
  const int decoded = LZ4_decompress_safe(
      reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
      static_cast<int>(block.size()), static_cast<int>(capacity));
  // On failure LZ4 returns minus the input position, minus one, so -8 is reported as byte 7.
  if (decoded < 0) {
    return fmt::format(
        "corrupt LZ4 block: it is cut short, points outside its input or output, or decodes to "
        "more than {} bytes (stopped at input byte {})",
        claimed, -decoded - 1);
  }
  // A prefix that claims more than the block holds is no error here: the buffer shrinks to the
  // decoded length, which check_binary later compares with original_size.
  out.resize(static_cast<std::size_t>(decoded));
  return out;
}

base::Result<GenomeVerifyReport> verify(const GenomeBin& genome) {
  const auto logger = base::module_logger(base::log_targets::kGenomeBin);
  logger->info("Verifying genomeBin: {}", genome.manifest.name);
  GenomeVerifyReport report;
  for (const auto& [arch, binary] : genome.binaries) {
    std::string key(label(arch));
    logger->debug("Verifying {} binary...", key);
    // One binary's decoded bytes live only inside check_binary, so memory stays bounded by the
    // largest binary.
    if (auto failure = check_binary(binary)) {
      // The reason goes only to the log; the report entry keeps just the expected checksum and
      // FAILED.
      logger->error("❌ {} binary verification failed: {}", key, *failure);
      report.insert_or_assign(std::move(key),
                              BinaryCheck{checksum_hex(binary.checksum), "FAILED", false});
    } else {
      const std::string hex = checksum_hex(binary.checksum);
      report.insert_or_assign(key, BinaryCheck{hex, hex, true});
      logger->debug("✅ {} binary verified", key);
    }
  }
  for (std::size_t i = 0; i < genome.embedded_genomes.size(); ++i) {
    const GenomeBin& embedded = genome.embedded_genomes[i];
    logger->debug("Verifying embedded genome: {}", embedded.manifest.name);
    auto nested = verify(embedded);
    if (!nested) {
      return std::move(nested.error())
          .context(fmt::format("Failed to verify embedded genome: {}", embedded.manifest.name));
    }
    // Each level adds its own prefix, so an Arm binary two levels down gets a key like
    // embedded[0]/embedded[1]/Arm and cannot replace an entry of the outer genome.
    for (auto& [key, check] : *nested) {
      report.insert_or_assign(fmt::format("embedded[{}]/{}", i, key), std::move(check));
    }
  }
  // The counts include the merged embedded entries, whose own totals the nested calls have already
  // logged.
  const std::size_t total = report.size();
  const auto valid = static_cast<std::size_t>(std::count_if(
      report.begin(), report.end(), [](const auto& entry) { return entry.second.valid; }));
  if (valid == total) {
    logger->info("✅ All checksums valid ({}/{})", valid, total);
  } else {
    logger->error("❌ Verification failed: {}/{} valid", valid, total);
  }
  return report;
}

base::Result<bool> verify_all_valid(const GenomeBin& genome) {
  auto report = verify(genome);
  if (!report) return std::move(report.error());
  return std::all_of(report->begin(), report->end(),
                     [](const auto& entry) { return entry.second.valid; });
}

}  // namespace halvex::genomebin
