#pragma once

#include <string_view>

namespace halvex::neural_graph {

// The bootstrap graph carried inside the executable (TOML, executor node shape): it germinates
// ferrox and lyrion, starts kellisar, registers vimble, grubwick, kestrum and ombrel, and brings
// up the onion service and the beacon mesh. A "tower_atomic_bootstrap.toml" in the graphs
// directory takes its place.
std::string_view builtin_bootstrap_graph_toml();

}  // namespace halvex::neural_graph
