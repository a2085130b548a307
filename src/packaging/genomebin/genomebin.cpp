#include "packaging/genomebin/genomebin.hpp"

#include "core/secure_channel/encoding.hpp"

namespace halvex::genomebin {

namespace {
base::ErrorChain not_yet() { return base::ErrorChain::because("genomeBin support is not built"); }
}  // namespace

std::string_view wire_name(Arch) { return {}; }
std::string_view label(Arch) { return {}; }
std::optional<Arch> arch_from_wire_name(std::string_view) { return std::nullopt; }
GenomeManifest new_manifest(std::string name) {
  GenomeManifest manifest;
  manifest.name = std::move(name);
  return manifest;
}
GenomeManifest new_manifest(std::string name, base::UtcTime) { return new_manifest(name); }
std::string created_at_text(base::UtcTime) { return {}; }
GenomeBin new_genome_bin(GenomeManifest manifest) {
  GenomeBin genome;
  genome.manifest = std::move(manifest);
  return genome;
}
base::Result<void> add_binary(GenomeBin&, Arch, std::span<const std::uint8_t>) {
  return not_yet();
}
base::Result<void> add_binary_file(GenomeBin&, Arch, const std::filesystem::path&) {
  return not_yet();
}
base::Result<Bytes> compress(std::span<const std::uint8_t>) { return not_yet(); }
Checksum blake3(std::span<const std::uint8_t>) { return {}; }
std::string checksum_hex(const Checksum&) { return {}; }
base::Result<std::string> to_json_pretty(const GenomeBin&) { return not_yet(); }
boost::system::result<GenomeBin, json::ReadError> from_json_slice(std::string_view) {
  return json::ReadError::because("genomeBin support is not built");
}
base::Result<GenomeBin> from_bytes(std::string_view) { return not_yet(); }
base::Result<GenomeBin> from_file(const std::filesystem::path&) { return not_yet(); }
boost::json::value to_json_value(const GenomeBin&) { return {}; }
boost::json::value list_to_json_value(std::span<const GenomeBin>) { return {}; }
base::Result<std::vector<GenomeListEntry>> list_genome_bins(const std::filesystem::path&) {
  return not_yet();
}

}  // namespace halvex::genomebin
