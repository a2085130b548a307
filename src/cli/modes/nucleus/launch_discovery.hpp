#pragma once

// Which vantles one `nucleus start` launches and where their executables lie: the built-in launch
// set of each kind of VEZERAR, the ecosystem manifest that may reorder and extend it, and the
// search for each vantle's executable.

#include "base/error_chain.hpp"
#include "cli/modes/nucleus/config.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvex::cli {

// The vantles a kind of VEZERAR starts when no manifest says otherwise, in launch order.
const std::vector<std::string>& bootstrap_launch_set(NucleusMode mode);

// The keys of the manifest's `compositions` table that a kind of VEZERAR looks at, in order
// (none for Core).
const std::vector<std::string>& composition_candidates(NucleusMode mode);

// One named composition of the manifest: its members as written.
struct CompositionProfile {
  std::vector<std::string> vantles;

  friend bool operator==(const CompositionProfile&, const CompositionProfile&) = default;
};

// The manifest's explicit launch sequence; the strategy is descriptive only.
struct BootOrderConfig {
  std::vector<std::string> sequence;
  std::string strategy = "sequential";

  friend bool operator==(const BootOrderConfig&, const BootOrderConfig&) = default;
};

// The launch-related tables of `ecosystem_manifest.toml`; every other key is ignored.
struct LaunchManifest {
  std::map<std::string, CompositionProfile> compositions;
  std::optional<BootOrderConfig> boot_order;

  // The whole document. Invalid TOML, or a known key holding a value of the wrong shape, fails
  // the document as a whole: there is no partial manifest. A profile or boot order may also be
  // written as an array of its fields in order (members; sequence, then strategy).
  static base::Result<LaunchManifest> parse(std::string_view text);
};

// HALVEX_ECOSYSTEM_MANIFEST when it names a regular file; else the first
// "infra/brackmere/ecosystem_manifest.toml" below the working directory or one of its seven
// nearest ancestors; else none. Never fails.
std::optional<std::filesystem::path> locate_ecosystem_manifest();

// A name taken from the manifest, lower-cased, when it may name a vantle: only ASCII lower-case
// letters, digits, '-' and '_' (it becomes part of socket, pid and log file names). None for
// "halvex", the orchestrator itself, and for anything else, which is also logged as a warning.
std::optional<std::string> manifest_vantle_name(std::string_view entry);

// The vantles to launch for a kind of VEZERAR, in order, each once. A manifest boot order that
// names at least one vantle of the bootstrap set puts those first; otherwise the mode's
// compositions put their members first and add the members the mode does not know; otherwise,
// and whenever the manifest cannot be used, the bootstrap set as it is. Never fails.
std::vector<std::string> resolve_launch_set(NucleusMode mode);

// Where each vantle's executable lies, for the names found: the directory named by
// NORVANE_DUVIDAV_BIN (else HALVEX_DUVIDAV_BIN_DIR) and its "vantles", the verovorIre and
// livespore-usb layouts below the working directory, each as DIR/NAME then DIR/NAME/NAME, and
// last PATH. Only a regular file with an execute bit counts, and only a plain name is searched.
// Each name not found is logged as a warning and left out.
std::unordered_map<std::string, std::filesystem::path> resolve_vantle_binary(
    const std::vector<std::string>& names);

}  // namespace halvex::cli
