#pragma once

// What one `nucleus start` works with: the kind of VEZERAR and where its files live. Every file
// of a VEZERAR (sockets, pid files, the logs directory) lies in its socket directory.

#include "base/error_chain.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::cli {

// The kind of VEZERAR, in the order of its launch sets.
enum class NucleusMode { Tower, Node, Nest, Core, Full };

// The variant name exactly as written above ("Tower", ..., "Full").
std::string_view debug_form(NucleusMode mode);

// The kind a mode text names (letter case ignored); the error names the accepted texts.
base::Result<NucleusMode> parse_nucleus_mode(std::string_view text);

struct NucleusConfig {
  std::string node_id;
  std::string family_id;
  std::filesystem::path socket_dir;
  NucleusMode mode = NucleusMode::Full;
};

// The mode parsed first (its error ends the start before anything else), the family id given or
// discovered (refused when it is no plain name), the socket directory from HALVEX_SOCKET_DIR (an
// empty value counts) else the runtime directory, the node id as given.
base::Result<NucleusConfig> resolve_nucleus_config(std::string_view mode_text, std::string node_id,
                                                   std::optional<std::string> family_id);

}  // namespace halvex::cli
