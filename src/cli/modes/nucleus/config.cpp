#include "cli/modes/nucleus/config.hpp"

#include "base/plain_name.hpp"
#include "base/unicode_case.hpp"
#include "host/env_settings.hpp"
#include "host/family_id.hpp"
#include "host/system_paths.hpp"

#include <fmt/format.h>

#include <utility>

namespace halvex::cli {

std::string_view debug_form(NucleusMode mode) {
  switch (mode) {
    case NucleusMode::Tower:
      return "Tower";
    case NucleusMode::Node:
      return "Node";
    case NucleusMode::Nest:
      return "Nest";
    case NucleusMode::Core:
      return "Core";
    case NucleusMode::Full:
      break;
  }
  return "Full";
}

base::Result<NucleusMode> parse_nucleus_mode(std::string_view text) {
  const std::string lowered = base::to_lower_full(text);
  if (lowered == "tower") return NucleusMode::Tower;
  if (lowered == "node") return NucleusMode::Node;
  if (lowered == "nest") return NucleusMode::Nest;
  if (lowered == "core") return NucleusMode::Core;
  // "nucleus" is the older name of the complete composition.
  if (lowered == "full" || lowered == "nucleus") return NucleusMode::Full;
  return base::ErrorChain::because(
      fmt::format("Unknown nucleus mode: '{}'. Use tower|node|nest|core|full", text));
}

base::Result<NucleusConfig> resolve_nucleus_config(std::string_view mode_text, std::string node_id,
                                                   std::optional<std::string> family_id) {
  // Read before anything else so that one start sees one value, whatever the mode turns out to be.
  std::optional<std::string> socket_dir_env = host::env_text("HALVEX_SOCKET_DIR");

  // An unknown mode ends the start before the family is looked up (that reads seed files).
  auto mode = parse_nucleus_mode(mode_text);
  if (!mode) return mode.error();

  NucleusConfig config;
  config.mode = *mode;
  config.family_id = family_id ? std::move(*family_id) : host::discover_family_id();
  // Every socket and pid file of the VEZERAR is named "<vantle>-<family id>" in the socket
  // directory, so the id must not lead out of it.
  if (auto problem = base::plain_name_problem("family_id", config.family_id)) {
    return base::ErrorChain::because(std::move(*problem));
  }
  // An empty HALVEX_SOCKET_DIR still counts: the files are then named relative to the working
  // directory.
  config.socket_dir = socket_dir_env ? std::filesystem::path(std::move(*socket_dir_env))
                                     : host::SystemPaths::with_fallbacks().runtime_dir;
  config.node_id = std::move(node_id);
  return config;
}

}  // namespace halvex::cli
