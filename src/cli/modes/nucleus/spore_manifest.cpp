#include "cli/modes/nucleus/spore_manifest.hpp"

#include "base/toml_text.hpp"

#include <utility>

namespace halvex::cli {

base::Result<SporeDeploySpec> validate_spore_manifest(std::string_view text) {
  constexpr const char* kInvalid = "Invalid spore manifest";
  auto document = base::parse_toml(text, "spore manifest");
  if (!document) {
    return base::ErrorChain::because(std::move(document.error().description)).context(kInvalid);
  }
  auto spec = read_spore_deploy_spec(*document);
  if (!spec) return std::move(spec.error()).context(kInvalid);
  if (spec->mode.empty()) return base::ErrorChain::because("Spore manifest missing mode");
  if (spec->node_id.empty()) return base::ErrorChain::because("Spore manifest missing node_id");
  if (spec->graph_id.empty()) return base::ErrorChain::because("Spore manifest missing graph_id");
  return spec;
}

}  // namespace halvex::cli
