/*
 * Parses the manifest text, reads the deploy spec out of it and accepts it only when its three
 * fields are non-empty.
 */
#include "cli/modes/nucleus/spore_manifest.hpp"

#include "base/toml_text.hpp"

#include <utility>

namespace halvex::cli {

base::Result<SporeDeploySpec> validate_spore_manifest(std::string_view text) {
  constexpr const char* kInvalid = "Invalid spore manifest";
  auto document = base::parse_toml(text, "spore manifest");
  if (!document) {
    // Syntax errors and missing or mistyped fields share this context, with the specific cause
    // beneath it.
    return base::ErrorChain::because(std::move(document.error().description)).context(kInvalid);
  }
  auto deployment = read_spore_deploy_spec(*document);
  if (!deployment) return std::move(deployment.error()).context(kInvalid);
  // Empty values come last and carry no such context; with several empty, the first tested is
  // reported.
  if (deployment->mode.empty()) return base::ErrorChain::because("Spore manifest missing mode");
  if (deployment->node_id.empty())
    return base::ErrorChain::because("Spore manifest missing node_id");
  if (deployment->graph_id.empty())
    return base::ErrorChain::because("Spore manifest missing graph_id");
  return deployment;
}

}  // namespace halvex::cli
