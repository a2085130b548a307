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

  // toml++ writes a value holding a line break as a multi-line string, whose first line break a
  // reader drops: such a value does not come back through that writer, whatever the reader does.
  for (const auto* value : {&deployment->mode, &deployment->node_id, &deployment->graph_id}) {
    if (value->find_first_of("\r\n") != std::string::npos) return 0;
  }
  const toml::table manifest{{"spore", toml::table{{"mode", deployment->mode},
                                                   {"node_id", deployment->node_id},
                                                   {"graph_id", deployment->graph_id}}}};
  std::ostringstream written;
  written << manifest;
  const auto again = cli::validate_spore_manifest(written.str());
  if (!again || *again != *deployment) std::abort();
  return 0;
}
