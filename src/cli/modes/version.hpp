#pragma once

// The `version` subcommand: the program's version as one line, or in detail as a boxed title with
// the version facts and capabilities.

#include "base/error_chain.hpp"
#include "base/version.hpp"
#include "cli/terminal_style.hpp"

#include <string>
#include <string_view>

namespace halvex::cli {

// The program's one version text: the parser's --version, this mode and the Neural API's
// liveness reply carry it.
inline constexpr std::string_view kHalvexVersion = base::kProgramVersion;

// The mode's output, every line ended by a newline.
std::string version_text(bool detailed, const Painter& painter);

// Writes the version text to standard output; never fails.
base::Result<void> run_version_mode(bool detailed);

}  // namespace halvex::cli
