#pragma once

// The spore manifest that `nucleus deploy` hands to a running VEZERAR: a TOML document whose table
// `spore` names the mode, the node and the graph to execute.

#include "base/error_chain.hpp"
#include "cli/modes/nucleus/types.hpp"

#include <string_view>

namespace halvex::cli {

// The manifest's `spore` table as a SporeDeploySpec; other keys, at the top level and in the
// table, are ignored. Errors:
//   "Invalid spore manifest"             the text is no TOML document, `spore` is missing, or a
//                                        field is missing or not a string (the reader's own
//                                        error, such as "missing field `graph_id`", beneath)
//   "Spore manifest missing mode"        then, in this order, an empty value
//   "Spore manifest missing node_id"
//   "Spore manifest missing graph_id"
// A value of blanks only is not empty. Reads nothing but its argument.
base::Result<SporeDeploySpec> validate_spore_manifest(std::string_view text);

}  // namespace halvex::cli
