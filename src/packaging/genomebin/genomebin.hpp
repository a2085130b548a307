#pragma once

// The genomeBin container: one JSON document that carries a vantle (or a composition of vantles)
// for several CPU architectures, as a manifest, at most one LZ4-compressed and BLAKE3-checked
// binary per architecture, and nested genomeBins. This header holds the records, their JSON
// forms, the assembly of a genomeBin and the listing of a directory; verify.hpp checks binaries.

#include "base/error_chain.hpp"
#include "base/json/read.hpp"
#include "base/utc_time.hpp"

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::genomebin {

// A CPU architecture, in the order readers list the accepted names.
enum class Arch : std::uint8_t { X86_64, Aarch64, Arm, Riscv64 };

inline constexpr std::array<Arch, 4> kArches = {Arch::X86_64, Arch::Aarch64, Arch::Arm,
                                                Arch::Riscv64};

// The lower-case name inside genomeBin files and JSON forms ("x86_64", "aarch64", ...).
std::string_view wire_name(Arch arch);
// The name in replies, report keys and messages ("X86_64", "Aarch64", "Arm", "Riscv64").
std::string_view label(Arch arch);
// The architecture of an exact (case-sensitive) wire name.
std::optional<Arch> arch_from_wire_name(std::string_view name);

using Checksum = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// The largest binary that can be added: the 32-bit size prefix of `data` cannot describe 4 GiB or
// more, and one LZ4 block holds at most this much (LZ4_MAX_INPUT_SIZE).
inline constexpr std::uint64_t kMaxBinarySize = 0x7E00'0000ull;

// One architecture's binary: `data` is the uncompressed length as a 32-bit little-endian number
// followed by one LZ4 block; `checksum` is the BLAKE3 hash of the uncompressed bytes.
struct CompressedBinary {
  Arch arch = Arch::X86_64;
  Bytes data;
  std::uint64_t original_size = 0;
  Checksum checksum{};

  bool operator==(const CompressedBinary&) const = default;
};

inline constexpr std::string_view kFormatVersion = "3.0.0";

struct GenomeManifest {
  std::string name;
  std::string version;
  std::string description;
  std::vector<Arch> architectures;  // in the order of first addition, each once
  std::optional<std::string> nucleus_atomic;
  std::vector<std::string> capabilities;
  std::string created_at;  // RFC 3339, "+00:00" offset
  std::string format_version{kFormatVersion};

  bool operator==(const GenomeManifest&) const = default;
};

// A new manifest named `name`: version "0.1.0", empty description, no architectures, no
// nucleus atomic, no capabilities, created now, format "3.0.0".
GenomeManifest new_manifest(std::string name);
GenomeManifest new_manifest(std::string name, base::UtcTime created_at);
// The creation-time text of a manifest made at `time`.
std::string created_at_text(base::UtcTime time);

struct GenomeBin {
  GenomeManifest manifest;
  std::map<Arch, CompressedBinary> binaries;
  std::vector<GenomeBin> embedded_genomes;

  bool operator==(const GenomeBin&) const = default;
};

// A genomeBin around `manifest` with no binaries and no embedded genomes.
GenomeBin new_genome_bin(GenomeManifest manifest);

// Compresses and hashes `binary` and stores it as the binary of `arch` (replacing any), listing
// `arch` in the manifest at its first addition. Refuses a binary of 4 GiB or more.
base::Result<void> add_binary(GenomeBin& genome, Arch arch, std::span<const std::uint8_t> binary);
// Reads the whole file and adds it; "Failed to read binary: {path}" when it cannot be read, with
// the genomeBin left as it was.
base::Result<void> add_binary_file(GenomeBin& genome, Arch arch, const std::filesystem::path& path);

// `data` of a binary: the 4-byte size prefix and one LZ4 block of `binary`.
base::Result<Bytes> compress(std::span<const std::uint8_t> binary);
// The BLAKE3 hash (32 bytes) of `bytes`.
Checksum blake3(std::span<const std::uint8_t> bytes);
// 64 lower-case hexadecimal digits.
std::string checksum_hex(const Checksum& checksum);

// The pretty JSON text (two-space indent, no final line break) of the file and download form.
base::Result<std::string> to_json_pretty(const GenomeBin& genome);

// Reads one genomeBin from JSON text; errors end in " at line L column C".
boost::system::result<GenomeBin, json::ReadError> from_json_slice(std::string_view text);
// The same, with a reading error as a top-level error carrying its text.
base::Result<GenomeBin> from_bytes(std::string_view text);
// Reads and parses a file; "Failed to read: {path}" when it cannot be read.
base::Result<GenomeBin> from_file(const std::filesystem::path& path);

// The JSON value form (members sorted by key when written) of one genomeBin and of a list.
boost::json::value to_json_value(const GenomeBin& genome);
boost::json::value list_to_json_value(std::span<const GenomeBin> genomes);

// The whole content of a regular file, symbolic links followed; a FIFO, a device or anything else
// is refused with "not a regular file" without a byte read, otherwise the error is the operating
// system's alone.
base::Result<std::string> read_file(const std::filesystem::path& path);

// One row of a directory listing: the manifest's name, version and architecture labels.
struct GenomeListEntry {
  std::string name;
  std::string version;
  std::vector<std::string> architectures;

  bool operator==(const GenomeListEntry&) const = default;
};

// The genomeBins (files ending in ".json" or ".genome" that parse) directly in `directory`, in
// the order the directory yields them; a directory that does not exist gives an empty list.
base::Result<std::vector<GenomeListEntry>> list_genome_bins(const std::filesystem::path& directory);

}  // namespace halvex::genomebin
