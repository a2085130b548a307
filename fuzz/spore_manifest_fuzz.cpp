// Any byte string as the spore manifest `nucleus deploy` sends: it is refused with a described
// error or gives a deployment whose three values are all non-empty. The deployment, written back
// as a manifest of its own, reads back the same.
#include "cli/modes/nucleus/spore_manifest.hpp"

#include <toml++/toml.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

namespace cli = halvex::cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto deployment = cli::validate_spore_manifest(text);
  if (!deployment) {
    if (deployment.error().message().empty()) std::abort();
    return 0;
  }
  if (deployment->mode.empty() || deployment->node_id.empty() || deployment->graph_id.empty())
    std::abort();

  const toml::table manifest{{"spore", toml::table{{"mode", deployment->mode},
                                                   {"node_id", deployment->node_id},
                                                   {"graph_id", deployment->graph_id}}}};
  // Basic strings only, as halvex's own TOML writer asks: toml++'s default multi-line form drops a
  // line break that opens the value when it is read back.
  constexpr auto kFlags = toml::format_flags::indentation |
                          toml::format_flags::allow_unicode_strings |
                          toml::format_flags::allow_real_tabs_in_strings;
  std::ostringstream written;
  written << toml::toml_formatter(manifest, kFlags);
  const auto again = cli::validate_spore_manifest(written.str());
  if (!again || *again != *deployment) std::abort();
  return 0;
}
