/*
 * Packs executables into a genome record and converts that record to and from JSON. Adding a
 * binary compresses it, hashes the uncompressed bytes and lists its architecture in the manifest.
 * Output is either indented text, written by hand in declared member order, or a generic JSON
 * value in name order. Input is parsed into a document first and then walked from the genome down
 * to its binaries and embedded genomes, stopping at the first error. The directory listing sends
 * its files through the same reading path and keeps a summary of each manifest.
 */
#include "packaging/genomebin/genomebin.hpp"

#include "base/encoding.hpp"
#include "base/json/decode.hpp"
#include "base/json/values.hpp"
#include "base/json/write.hpp"
#include "base/outside_file.hpp"

#include <blake3.h>
#include <fmt/format.h>
#include <lz4.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

namespace halvex::genomebin {

namespace {

using json::Decoded;

// ---- pretty text -------------------------------------------------------------------------------

void newline(std::string& out, int depth) {
  // Two spaces per level: depth 2 gives a line break and four spaces.
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Starts an object member up to the space after the colon; the caller writes the value and the
// commas between members.
void key(std::string& out, int depth, std::string_view name) {
  newline(out, depth);
  json::write_string(out, name);
  out.append(": ");
}

// Supplies brackets, commas and indentation and leaves the text of an element to write_one.
// `depth` is the level of the line that holds the opening bracket: elements go one level deeper,
// and the closing bracket returns to it.
template <class Range, class WriteOne>
void write_array(std::string& out, int depth, const Range& items, WriteOne write_one) {
  if (std::empty(items)) {
    out.append("[]");
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    // The comma goes before each element but the first, so none trails the last one.
    if (!first) out.push_back(',');
    first = false;
    newline(out, depth + 1);
    write_one(item);
  }
  newline(out, depth);
  out.push_back(']');
}

// The opening brace continues the current line, behind the key that the caller wrote. The members
// follow the order of kBinaryShape.
void write_binary(std::string& out, int depth, const CompressedBinary& binary) {
  out.push_back('{');
  key(out, depth + 1, "arch");
  json::write_string(out, wire_name(binary.arch));
  out.push_back(',');
  key(out, depth + 1, "data");
  // Base64 because the packed bytes are arbitrary and a JSON string holds text; the size prefix
  // that compress puts in front is encoded with them.
  json::write_string(out, base::base64_encode(binary.data));
  out.push_back(',');
  key(out, depth + 1, "original_size");
  json::write_uint(out, binary.original_size);
  out.push_back(',');
  key(out, depth + 1, "checksum");
  // The hash is written as an array of numbers, one byte to a line, which is the form
  // read_checksum accepts; checksum_hex plays no part here.
  write_array(out, depth + 1, binary.checksum,
              [&](std::uint8_t byte) { json::write_uint(out, byte); });
  newline(out, depth);
  out.push_back('}');
}

// Calls itself for embedded genomes, so each level is derived from `depth`. With depth 0, the
// genome's members are indented by two spaces and the manifest's by four.
void write_genome(std::string& out, int depth, const GenomeBin& genome) {
  const GenomeManifest& manifest = genome.manifest;
  const int inner = depth + 1;
  out.push_back('{');
  key(out, inner, "manifest");
  out.push_back('{');
  const int field = inner + 1;
  key(out, field, "name");
  json::write_string(out, manifest.name);
  out.push_back(',');
  key(out, field, "version");
  json::write_string(out, manifest.version);
  out.push_back(',');
  key(out, field, "description");
  json::write_string(out, manifest.description);
  out.push_back(',');
  key(out, field, "architectures");
  write_array(out, field, manifest.architectures,
              [&](Arch arch) { json::write_string(out, wire_name(arch)); });
  out.push_back(',');
  key(out, field, "nucleus_atomic");
  // An absent value is written as null, so the text has the same eight manifest members for every
  // genome.
  if (manifest.nucleus_atomic) {
    json::write_string(out, *manifest.nucleus_atomic);
  } else {
    out.append("null");
  }
  out.push_back(',');
  key(out, field, "capabilities");
  write_array(out, field, manifest.capabilities,
              [&](const std::string& capability) { json::write_string(out, capability); });
  out.push_back(',');
  key(out, field, "created_at");
  json::write_string(out, manifest.created_at);
  out.push_back(',');
  key(out, field, "format_version");
  json::write_string(out, manifest.format_version);
  newline(out, inner);
  out.append("},");

  key(out, inner, "binaries");
  if (genome.binaries.empty()) {
    out.append("{}");
  } else {
    out.push_back('{');
    bool first = true;
    // Entries follow the container's own order here, whereas to_json_value sorts them by wire
    // name. The architecture appears twice: as the key and as the "arch" member inside.
    for (const auto& [arch, binary] : genome.binaries) {
      if (!first) out.push_back(',');
      first = false;
      key(out, inner + 1, wire_name(arch));
      write_binary(out, inner + 1, binary);
    }
    newline(out, inner);
    out.push_back('}');
  }
  out.push_back(',');

  key(out, inner, "embedded_genomes");
  // The elements stand at inner + 1, so a nested genome gets that depth for its closing brace to
  // line up with its opening one.
  write_array(out, inner, genome.embedded_genomes,
              [&](const GenomeBin& embedded) { write_genome(out, inner + 1, embedded); });
  newline(out, depth);
  out.push_back('}');
}

// ---- reading -----------------------------------------------------------------------------------

const json::RecordShape kGenomeShape{
    "struct GenomeBin", {"manifest", "binaries", "embedded_genomes"}, 2};
// A name's position in this list is the index read_manifest passes to get, optional and required:
// "nucleus_atomic" is 4. Inserting a name in the middle shifts the indices after it, and the
// reader has to change with it. The other two shapes work the same way.
const json::RecordShape kManifestShape{
    "struct GenomeManifest",
    {"name", "version", "description", "architectures", "nucleus_atomic", "capabilities",
     "created_at", "format_version"},
    6};
const json::RecordShape kBinaryShape{
    "struct CompressedBinary", {"arch", "data", "original_size", "checksum"}, 4};

// Serves both the "arch" member and the keys of the binaries map, so the two accept the same
// spellings.
Decoded<Arch> read_arch_name(std::string_view name) {
  if (auto arch = arch_from_wire_name(name)) return *arch;
  // These names only feed the error message; arch_from_wire_name decides what is accepted. A new
  // architecture has to be added here separately.
  return json::unknown_variant(name, {"x86_64", "aarch64", "arm", "riscv64"});
}

Decoded<Arch> read_arch(const boost::json::value& value) {
  if (!value.is_string()) return json::invalid_type(value, "variant identifier");
  return read_arch_name(value.get_string());
}

// Elements are judged in order, before the length is known to be right. Of 40 elements, a bad one
// at index 5 gives its own error, while one at index 35 is not looked at, because the loop ends at
// index 32.
Decoded<Checksum> read_checksum(const boost::json::value& value) {
  if (!value.is_array()) return json::invalid_type(value, "an array of length 32");
  const auto& array = value.get_array();
  Checksum checksum{};
  for (std::size_t i = 0; i < array.size(); ++i) {
    // The array is read as a fixed-length tuple: a 33rd element is text after its end.
    if (i == checksum.size()) return json::ReadError::because("trailing characters");
    auto byte = json::get_int<std::uint8_t>(array[i]);
    if (!byte) return byte.error();
    checksum[i] = *byte;
  }
  // Longer arrays were refused inside the loop, so only a short one is caught here: 31 elements
  // report a length of 31.
  if (array.size() < checksum.size()) {
    return json::invalid_length(array.size(), "an array of length 32");
  }
  return checksum;
}

Decoded<CompressedBinary> read_binary(const boost::json::value& value,
                                      const json::Document& document, const std::string& pointer) {
  auto fields = json::record_fields(value, kBinaryShape);
  if (!fields) return fields.error();
  // The parsed object holds one value per name, so a repeated member no longer shows in it. The
  // document has recorded the repeats, and `pointer` tells which object is meant.
  if (auto duplicate = json::no_duplicate(document, pointer); !duplicate) return duplicate.error();
  // Members are read in declared order; a missing one is reported once the rest has been read.
  CompressedBinary binary;
  if (const auto* arch = fields->get(0)) {
    auto value = read_arch(*arch);
    if (!value) return value.error();
    binary.arch = *value;
  }
  if (const auto* data = fields->get(1)) {
    if (!data->is_string()) return json::invalid_type(*data, "a string");
    auto bytes = base::base64_decode(data->get_string());
    if (!bytes) return json::ReadError::because(bytes.error().message);
    binary.data = std::move(*bytes);
  }
  if (const auto* size = fields->get(2)) {
    auto value = json::get_int<std::uint64_t>(*size);
    if (!value) return value.error();
    binary.original_size = *value;
  }
  if (const auto* checksum = fields->get(3)) {
    auto value = read_checksum(*checksum);
    if (!value) return value.error();
    binary.checksum = *value;
  }
  // If "arch" is missing and "data" is a number, the type error of "data" is returned, not the
  // missing member. When several are missing, the first in declared order is named.
  for (std::size_t i = 0; i < 4; ++i) {
    if (auto present = fields->required(i); !present) return present.error();
  }
  return binary;
}

// Keeps the order and any repeats of the input; the first bad element fails the whole list.
Decoded<std::vector<Arch>> read_arch_list(const boost::json::value& value) {
  if (!value.is_array()) return json::invalid_type(value, "a sequence");
  std::vector<Arch> arches;
  for (const auto& element : value.get_array()) {
    auto arch = read_arch(element);
    if (!arch) return arch.error();
    arches.push_back(*arch);
  }
  return arches;
}

// Checks in the same order as read_binary: record shape, repeated members, the members in declared
// order, then presence.
Decoded<GenomeManifest> read_manifest(const boost::json::value& value,
                                      const json::Document& document, const std::string& pointer) {
  auto fields = json::record_fields(value, kManifestShape);
  if (!fields) return fields.error();
  if (auto duplicate = json::no_duplicate(document, pointer); !duplicate) return duplicate.error();
  GenomeManifest manifest;
  // Entry i receives the member at index i of kManifestShape, so the two orders must agree.
  std::string* texts[] = {&manifest.name, &manifest.version, &manifest.description};
  for (std::size_t i = 0; i < 3; ++i) {
    if (const auto* member = fields->get(i)) {
      auto text = json::get_string(*member);
      if (!text) return text.error();
      *texts[i] = std::move(*text);
    }
  }
  if (const auto* architectures = fields->get(3)) {
    auto arches = read_arch_list(*architectures);
    if (!arches) return arches.error();
    manifest.architectures = std::move(*arches);
  }
  if (const auto* nucleus = fields->optional(4)) {
    auto text = json::get_string(*nucleus);
    if (!text) return text.error();
    manifest.nucleus_atomic = std::move(*text);
  }
  if (const auto* capabilities = fields->get(5)) {
    auto list = json::get_string_list(*capabilities);
    if (!list) return list.error();
    manifest.capabilities = std::move(*list);
  }
  if (const auto* created_at = fields->get(6)) {
    auto text = json::get_string(*created_at);
    if (!text) return text.error();
    manifest.created_at = std::move(*text);
  }
  if (const auto* format = fields->get(7)) {
    auto text = json::get_string(*format);
    if (!text) return text.error();
    manifest.format_version = std::move(*text);
  }
  // Index 4, "nucleus_atomic", is left out: it is the one manifest member that may be missing, and
  // the field then keeps its default.
  for (std::size_t i : {0, 1, 2, 3, 5, 6}) {
    if (auto present = fields->required(i); !present) return present.error();
  }
  return manifest;
}

// Calls itself for embedded genomes. `pointer` grows on the way down so that repeats are looked up
// at the right object: the root has the empty pointer, and the second embedded genome has that of
// its list followed by "/1".
Decoded<GenomeBin> read_genome(const boost::json::value& value, const json::Document& document,
                               const std::string& pointer) {
  auto fields = json::record_fields(value, kGenomeShape);
  if (!fields) return fields.error();
  if (auto duplicate = json::no_duplicate(document, pointer); !duplicate) return duplicate.error();
  GenomeBin genome;
  if (const auto* manifest_member = fields->get(0)) {
    auto manifest =
        read_manifest(*manifest_member, document, json::member_pointer(pointer, "manifest"));
    if (!manifest) return manifest.error();
    genome.manifest = std::move(*manifest);
  }
  if (const auto* binaries_member = fields->get(1)) {
    const boost::json::value& binaries = *binaries_member;
    if (!binaries.is_object()) return json::invalid_type(binaries, "a map");
    const std::string binaries_pointer = json::member_pointer(pointer, "binaries");
    // A repeated architecture key keeps its last value, as the parsed object already holds.
    for (const auto& entry : binaries.get_object()) {
      // The key is resolved before its value is read, so an unknown architecture is reported ahead
      // of any error within that binary.
      auto arch = read_arch_name(entry.key());
      if (!arch) return arch.error();
      auto binary =
          read_binary(entry.value(), document, json::member_pointer(binaries_pointer, entry.key()));
      if (!binary) return binary.error();
      genome.binaries.insert_or_assign(*arch, std::move(*binary));
    }
  }

  if (const auto* embedded = fields->get(2)) {
    if (!embedded->is_array()) return json::invalid_type(*embedded, "a sequence");
    const std::string embedded_pointer = json::member_pointer(pointer, "embedded_genomes");
    const auto& list = embedded->get_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto nested = read_genome(list[i], document, fmt::format("{}/{}", embedded_pointer, i));
      if (!nested) return nested.error();
      genome.embedded_genomes.push_back(std::move(*nested));
    }
  }
  // Index 2 is left out: a genome without "embedded_genomes" is accepted and nothing is appended
  // to its list.
  for (std::size_t i = 0; i < 2; ++i) {
    if (auto present = fields->required(i); !present) return present.error();
  }
  return genome;
}

// ---- value form --------------------------------------------------------------------------------

boost::json::value binary_value(const CompressedBinary& binary) {
  // Members are set in ascending name order, which differs from the declared order that
  // write_binary follows.
  boost::json::array checksum;
  for (std::uint8_t byte : binary.checksum) checksum.emplace_back(static_cast<std::uint64_t>(byte));
  boost::json::object object;
  object["arch"] = wire_name(binary.arch);
  object["checksum"] = std::move(checksum);
  object["data"] = base::base64_encode(binary.data);
  object["original_size"] = binary.original_size;
  return object;
}

}  // namespace

// ---- architectures -----------------------------------------------------------------------------

std::string_view wire_name(Arch arch) {
  // The spelling used in JSON, for map keys, "arch" members and the manifest's list.
  // arch_from_wire_name compares against it, so a change here alters what is read as well as what
  // is written.
  switch (arch) {
    case Arch::X86_64:
      return "x86_64";
    case Arch::Aarch64:
      return "aarch64";
    case Arch::Arm:
      return "arm";
    case Arch::Riscv64:
      return "riscv64";
  }
  return "x86_64";
}

// The spelling for people: listings and the builder's errors say "X86_64" where the JSON says
// "x86_64".
std::string_view label(Arch arch) {
  switch (arch) {
    case Arch::X86_64:
      return "X86_64";
    case Arch::Aarch64:
      return "Aarch64";
    case Arch::Arm:
      return "Arm";
    case Arch::Riscv64:
      return "Riscv64";
  }
  return "X86_64";
}

// Inverts wire_name by trying each entry of kArches, so an architecture missing from kArches could
// be written but not read back. Case counts: "X86_64" finds nothing.
std::optional<Arch> arch_from_wire_name(std::string_view name) {
  for (Arch arch : kArches) {
    if (wire_name(arch) == name) return arch;
  }
  return std::nullopt;
}

// ---- assembly ----------------------------------------------------------------------------------

std::string created_at_text(base::UtcTime time) { return base::to_rfc3339_offset(time); }

// Stamps the manifest with the current time; the overload below takes the time from its caller, so
// its result depends on the arguments alone.
GenomeManifest new_manifest(std::string name) {
  return new_manifest(std::move(name), base::now_utc());
}

// Members not set here keep the defaults of GenomeManifest. GenomeBinBuilder::build may replace
// the version and description afterwards.
GenomeManifest new_manifest(std::string name, base::UtcTime created_at) {
  GenomeManifest manifest;
  manifest.name = std::move(name);
  manifest.version = "0.1.0";
  manifest.created_at = created_at_text(created_at);
  return manifest;
}

// Takes the manifest as given and adds no binaries; add_binary extends both the map and the
// architecture list later.
GenomeBin new_genome_bin(GenomeManifest manifest) {
  GenomeBin genome;
  genome.manifest = std::move(manifest);
  return genome;
}

// add_binary passes the uncompressed bytes, so the hash identifies the executable itself and does
// not depend on how LZ4 packed it.
Checksum blake3(std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Checksum checksum{};
  blake3_hasher_finalize(&hasher, checksum.data(), checksum.size());
  return checksum;
}

// Two digits per byte, so the 32 bytes become 64 characters.
std::string checksum_hex(const Checksum& checksum) { return base::hex_encode(checksum); }

// The result is a four-byte size followed by one LZ4 block. A raw block does not record its
// uncompressed length, so whoever unpacks it takes the buffer size from the prefix.
base::Result<Bytes> compress(std::span<const std::uint8_t> binary) {
  // Must come before the casts below, since LZ4 takes sizes as int and the prefix has 32 bits.
  // kMaxBinarySize has to stay within LZ4_MAX_INPUT_SIZE, beyond which LZ4_compressBound returns
  // 0.
  if (binary.size() > kMaxBinarySize) {
    return base::ErrorChain::because(fmt::format("Binary too large: {} bytes (at most {} bytes)",
                                                 binary.size(), kMaxBinarySize));
  }
  const int input_size = static_cast<int>(binary.size());
  const int bound = LZ4_compressBound(input_size);
  // Sized for the worst case, as data that does not compress grows a little: 1000 bytes have a
  // bound of 1019, so 1023 are allocated with the prefix.
  Bytes data(4 + static_cast<std::size_t>(bound));
  const auto size = static_cast<std::uint32_t>(binary.size());
  // Lowest byte first, whatever the host's byte order: a size of 1000 (0x3E8) is stored as E8 03
  // 00 00.
  for (int i = 0; i < 4; ++i)
    data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
  const int written =
      LZ4_compress_default(reinterpret_cast<const char*>(binary.data()),
                           reinterpret_cast<char*>(data.data() + 4), input_size, bound);
  // LZ4_compress_default returns 0 when it fails, and otherwise the length of the block.
  if (written <= 0) return base::ErrorChain::because("LZ4 compression failed");
  // Cuts off the unused part of the worst-case buffer; a block of 600 bytes leaves 604.
  data.resize(4 + static_cast<std::size_t>(written));
  return data;
}

// Compression is the step that can report an error, and it runs before the genome is touched, so
// such a failure leaves the genome as it was.
base::Result<void> add_binary(GenomeBin& genome, Arch arch, std::span<const std::uint8_t> binary) {
  auto data = compress(binary);
  if (!data) return data.error();
  CompressedBinary compressed;
  compressed.arch = arch;
  compressed.data = std::move(*data);
  // Size and hash both describe the input, not the packed bytes stored beside them.
  compressed.original_size = binary.size();
  compressed.checksum = blake3(binary);
  genome.binaries.insert_or_assign(arch, std::move(compressed));
  auto& listed = genome.manifest.architectures;
  // A replaced binary has its architecture listed already, and the search keeps it from being
  // listed twice. Adding x86_64, arm and x86_64 again lists x86_64, arm.
  if (std::find(listed.begin(), listed.end(), arch) == listed.end()) listed.push_back(arch);
  return {};
}

base::Result<std::string> read_file(const std::filesystem::path& path) {
  // Binaries and genomes are whole executables, far larger than any outside-file bound; a regular
  // file is finite, so only what is not one is refused, before a byte is read.
  auto content =
      base::read_outside_file(path, {std::numeric_limits<std::size_t>::max(), base::Links::follow});
  if (content) return std::move(*content);
  // An error that holds a system code becomes a chain built from that code; one without a code
  // passes on its reason text.
  if (content.error().io) return base::ErrorChain::from_io(content.error().io);
  return base::ErrorChain::because(std::move(content.error().reason));
}

// Holds the whole file in memory while it is packed. A read failure names the path, whereas an
// error from compress is passed on without it.
base::Result<void> add_binary_file(GenomeBin& genome, Arch arch,
                                   const std::filesystem::path& path) {
  auto content = read_file(path);
  if (!content) {
    return std::move(content.error())
        .context(fmt::format("Failed to read binary: {}", path.string()));
  }
  // The span borrows the buffer of `content`; add_binary keeps only the packed copy and the hash,
  // so nothing refers to the buffer after the return.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(content->data());
  return add_binary(genome, arch, std::span<const std::uint8_t>(bytes, content->size()));
}

// ---- JSON forms --------------------------------------------------------------------------------

base::Result<std::string> to_json_pretty(const GenomeBin& genome) {
  std::string out;
  // Depth 0 puts the outer braces at the left margin; the text ends with the closing brace,
  // without a line break.
  write_genome(out, 0, genome);
  return out;
}

// Repeated names are recorded during parsing instead of refused there, because the rule depends on
// the place: the records refuse them, while the binaries map lets the last one win.
boost::system::result<GenomeBin, json::ReadError> from_json_slice(std::string_view text) {
  // The text is already in memory whole; its size is bounded where it was read.
  auto document = json::read_document(text, {.max_bytes = std::numeric_limits<std::size_t>::max(),
                                             .duplicates = json::Duplicates::kRecord});
  if (!document) return document.error();
  auto genome = read_genome(document->value, *document, "");
  // Found once the whole text was read: reading stopped at the end of the JSON text.
  if (!genome) return json::at_end_of_json_text(genome.error(), text);
  return genome;
}

// Reads as from_json_slice does and carries only the error's message over into the chain.
base::Result<GenomeBin> from_bytes(std::string_view text) {
  auto genome = from_json_slice(text);
  if (!genome) return base::ErrorChain::from_json(genome.error().message);
  return std::move(*genome);
}

// A read failure gets the path as context; a parse failure comes from from_bytes without it.
base::Result<GenomeBin> from_file(const std::filesystem::path& path) {
  auto content = read_file(path);
  if (!content) {
    return std::move(content.error()).context(fmt::format("Failed to read: {}", path.string()));
  }
  return from_bytes(*content);
}

// Carries the same members as write_genome. A boost::json::object keeps insertion order, so the
// order of these assignments is the order of the output.
boost::json::value to_json_value(const GenomeBin& genome) {
  const GenomeManifest& manifest = genome.manifest;
  boost::json::array architectures;
  for (Arch arch : manifest.architectures) architectures.emplace_back(wire_name(arch));
  boost::json::array capabilities = json::text_array(manifest.capabilities);
  boost::json::object manifest_object;
  manifest_object["architectures"] = std::move(architectures);
  manifest_object["capabilities"] = std::move(capabilities);
  manifest_object["created_at"] = manifest.created_at;
  manifest_object["description"] = manifest.description;
  manifest_object["format_version"] = manifest.format_version;
  manifest_object["name"] = manifest.name;
  if (manifest.nucleus_atomic) {
    manifest_object["nucleus_atomic"] = *manifest.nucleus_atomic;
  } else {
    manifest_object["nucleus_atomic"] = nullptr;
  }
  manifest_object["version"] = manifest.version;

  // Members go in ascending byte order of their names, as every generic value holds them.
  std::vector<std::pair<std::string_view, const CompressedBinary*>> entries;
  // The entries point into genome.binaries, so sorting moves pointers and not packed data.
  for (const auto& [arch, binary] : genome.binaries) entries.emplace_back(wire_name(arch), &binary);
  // Wire names are distinct, so they alone settle the order: aarch64, arm, riscv64, x86_64.
  std::sort(entries.begin(), entries.end());
  boost::json::object binaries;
  for (const auto& [name, binary] : entries) binaries[name] = binary_value(*binary);

  boost::json::object object;
  object["binaries"] = std::move(binaries);
  object["embedded_genomes"] = list_to_json_value(genome.embedded_genomes);
  object["manifest"] = std::move(manifest_object);
  return object;
}

// Works in turn with to_json_value, which calls it for embedded genomes, so nesting is followed to
// its end. An empty span gives an empty array.
boost::json::value list_to_json_value(std::span<const GenomeBin> genomes) {
  boost::json::array array;
  for (const auto& genome : genomes) array.push_back(to_json_value(genome));
  return array;
}

// ---- listing -----------------------------------------------------------------------------------

base::Result<std::vector<GenomeListEntry>> list_genome_bins(
    const std::filesystem::path& directory) {
  std::error_code ec;
  (void)std::filesystem::status(directory, ec);
  // A directory whose status cannot be read, such as a missing one, counts as holding no genomes.
  // A path that exists but cannot be opened as a directory is an error, raised by the iterator
  // below.
  if (ec) return std::vector<GenomeListEntry>{};
  std::filesystem::directory_iterator entries(directory, ec);
  if (ec) return base::ErrorChain::from_io(boost::system::error_code(ec));
  // Filled in the order the iterator yields the files, which the standard leaves unspecified;
  // nothing sorts the result.
  std::vector<GenomeListEntry> listed;
  for (const std::filesystem::directory_iterator end; entries != end; entries.increment(ec)) {
    if (ec) return base::ErrorChain::from_io(boost::system::error_code(ec));
    const std::filesystem::path path = entries->path();
    // ".genome" alone has no extension; ".JSON" is not ".json".
    const std::string extension = path.extension().string();
    if (extension != ".json" && extension != ".genome") continue;
    auto content = read_file(path);
    // A file that cannot be read, or that does not parse as a genome, is passed over so that it
    // does not hide the others.
    if (!content) continue;
    auto genome = from_json_slice(*content);
    if (!genome) continue;
    GenomeListEntry entry{genome->manifest.name, genome->manifest.version, {}};
    // Taken from the manifest's list, not from the binaries map, and in the label spelling.
    for (Arch arch : genome->manifest.architectures) entry.architectures.emplace_back(label(arch));
    listed.push_back(std::move(entry));
  }
  // A failed increment turns the iterator into the end iterator and so ends the loop. The error is
  // looked at here, so that a listing cut short is not returned as a complete one.
  if (ec) return base::ErrorChain::from_io(boost::system::error_code(ec));
  return listed;
}

}  // namespace halvex::genomebin
