#pragma once

// The nested subcommands of the `wendrake` and `nucleus` command groups. Each builder takes the
// group as the command tree created it (name only, no options of its own), appends its nested
// subcommands in help order with their options and about texts, and hands the group back. The
// about text each puts on the group is provisional: the command tree sets the one that is shown.

#include "cli/command_description.hpp"

namespace halvex::cli {

// Appends `commit`, `branch`, `merge`, `diff` and `status`.
CommandBuilder add_wendrake_subcommands(CommandBuilder wendrake);

// Appends `start`, `ingest`, `emit`, `attach`, `stop`, `status`, `deploy` and `undeploy`.
CommandBuilder add_nucleus_subcommands(CommandBuilder nucleus);

// The hidden, deprecated `--tcp-only` switch of `neural-api` and `nucleus start`; it needs
// `--port`.
ArgumentDecl deprecated_tcp_only_flag();

}  // namespace halvex::cli
