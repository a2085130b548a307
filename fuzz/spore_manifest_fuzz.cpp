// Any byte string as the spore manifest `nucleus deploy` sends: it is refused with a described
// error or gives a spec whose three values are all non-empty. The spec, written back as a
// manifest of its own, reads back as the same spec.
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
  auto spec = cli::validate_spore_manifest(text);
  if (!spec) {
    if (spec.error().message().empty()) std::abort();
    return 0;
  }
  if (spec->mode.empty() || spec->node_id.empty() || spec->graph_id.empty()) std::abort();

  const toml::table manifest{
      {"spore", toml::table{{"mode", spec->mode},
                            {"node_id", spec->node_id},
                            {"graph_id", spec->graph_id}}}};
  std::ostringstream written;
  written << manifest;
  const auto again = cli::validate_spore_manifest(written.str());
  if (!again || *again != *spec) std::abort();
  return 0;
}
