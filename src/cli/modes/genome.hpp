#pragma once

// The `genome` subcommand: build a genomeBin from vantle binaries, compose several into one atomic
// document, verify a genomeBin, print its manifest, list the genomeBins of a directory. Local files
// only; progress goes to the log, info and list results to `out`.

#include "base/error_chain.hpp"
#include "cli/command_tree.hpp"

#include <iosfwd>

namespace halvex::cli {

base::Result<void> run_genome_command(GenomeCommands command, std::ostream& out);

}  // namespace halvex::cli
