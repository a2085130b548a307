#pragma once

// Where a signal's graph lives. A signal T.N is one graph document "signals/T_N.toml" below the
// graphs directory; the file's name carries both the tier and the name, and there is no other
// registry of signals. The signal handlers and the capability-call intercept share this rule.

#include <array>
#include <filesystem>
#include <string_view>

namespace halvex::host {

// The five signal tiers, in their fixed order. Matching is exact and case-sensitive.
inline constexpr std::array<std::string_view, 5> kSignalTiers{"tower", "node", "nest", "meta",
                                                              "braid"};

bool is_signal_tier(std::string_view text);

// `graphs_dir` joined with "signals/{tier}_{name}.toml"; checks neither the tier nor the file.
std::filesystem::path signal_graph_path(const std::filesystem::path& graphs_dir,
                                        std::string_view tier, std::string_view name);

// Whether a signal's name part can name a file directly inside the signals directory: it holds
// no "/" (a signal graph is never in a subdirectory nor outside) and no NUL (the system would cut
// the path short there and look at another file).
bool may_name_signal_file(std::string_view name);

// True when the signal's graph file is there: something the file system can give metadata for
// (a dangling link is missing), for a name that may_name_signal_file. A plain blocking metadata
// call.
bool signal_graph_exists(const std::filesystem::path& graphs_dir, std::string_view tier,
                         std::string_view name);

}  // namespace halvex::host
