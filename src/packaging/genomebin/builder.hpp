#pragma once

// Assembles one genomeBin from binaries that lie on the host's file system, one per
// architecture: the genome build endpoint's way of making a genomeBin.

#include "base/error_chain.hpp"
#include "packaging/genomebin/genomebin.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::genomebin {

struct GenomeBinBuilder {
  std::string name;
  std::optional<std::string> version;      // replaces "0.1.0" when present
  std::optional<std::string> description;  // replaces the empty text when present
  std::vector<std::pair<Arch, std::filesystem::path>> binaries;  // in the order given

  // Appends the pair; checks nothing.
  void add_binary(Arch arch, std::filesystem::path path) {
    binaries.emplace_back(arch, std::move(path));
  }

  // Reads, compresses and hashes every binary into a new genomeBin. Fails with "Cannot build
  // genomeBin without any binaries", "Binary not found: {path}" or "Failed to add {label}
  // binary" (the reading error as its cause). A later binary of an architecture replaces the
  // earlier one.
  base::Result<GenomeBin> build() const;
};

}  // namespace halvex::genomebin
