#pragma once

// The `verify-lineage` subcommand: checks a spore on disk (its manifest, the family seed's size,
// the vantles directory) or a single file by its size, and with `--detailed` has the security
// vantle verify the lineage ("lineage.verify"). The report goes to the log; a spore whose family
// seed has the wrong size, or whose requested cryptographic verification did not confirm the
// lineage, ends the mode with an error.

#include "base/error_chain.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvex::cli {

// What one run found: checks that passed (then the security vantle's lines), warnings, the
// manifest's ids, and the verdict.
struct LineageVerificationReport {
  std::vector<std::string> checks;
  std::vector<std::string> warnings;
  std::optional<std::string> family_id;
  std::optional<std::string> node_id;
  bool valid = true;
};

// The structural checks of `path` and, for a spore directory with `detailed`, the cryptographic
// verification. Fails only when the metadata of `path` cannot be read.
boost::asio::awaitable<base::Result<LineageVerificationReport>> verify_spore(
    std::filesystem::path path, bool detailed);

// The mode: logs the heading, the report and the verdict; fails with "Path not found: {}",
// the error of verify_spore, or "Lineage verification failed".
boost::asio::awaitable<base::Result<void>> run_verify_lineage(std::filesystem::path path,
                                                              bool detailed);

}  // namespace halvex::cli
