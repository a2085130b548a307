#include "packaging/genomebin/builder.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <fmt/format.h>

#include <system_error>

namespace halvex::genomebin {

base::Result<GenomeBin> GenomeBinBuilder::build() const {
  const auto log = base::module_logger(base::log_targets::kGenomebinBuilder);
  log->info("Building genomeBin: {}", name);
  if (binaries.empty()) {
    return base::ErrorChain::because("Cannot build genomeBin without any binaries");
  }
  GenomeManifest manifest = new_manifest(name);
  if (version) manifest.version = *version;
  if (description) manifest.description = *description;
  GenomeBin genome = new_genome_bin(std::move(manifest));
  for (const auto& [arch, path] : binaries) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) return base::ErrorChain::because(fmt::format("Binary not found: {}", path.string()));
    // Only a regular file is read: a FIFO or a device could block the reader for ever or never
    // end, and a directory has no bytes to pack.
    auto added = std::filesystem::is_regular_file(status)
                     ? add_binary_file(genome, arch, path)
                     : base::Result<void>(base::ErrorChain::because(
                           fmt::format("Not a regular file: {}", path.string())));
    if (!added) {
      return std::move(added).error().context(fmt::format("Failed to add {} binary", label(arch)));
    }
  }
  log->info("✅ genomeBin built: {} ({} architectures)", genome.manifest.name,
            genome.binaries.size());
  return genome;
}

}  // namespace halvex::genomebin
