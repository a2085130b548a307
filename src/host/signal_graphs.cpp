/*
 * Maps a signal's tier and name to its graph file and tells whether that file is there. The
 * existence check tests the name first, so the path is built from a name that stays in one
 * directory.
 */
#include "host/signal_graphs.hpp"

#include <algorithm>
#include <string>
#include <system_error>

namespace halvex::host {

bool is_signal_tier(std::string_view text) {
  return std::find(kSignalTiers.begin(), kSignalTiers.end(), text) != kSignalTiers.end();
}

std::filesystem::path signal_graph_path(const std::filesystem::path& graphs_dir,
                                        std::string_view tier, std::string_view name) {
  std::string file = "signals/";
  file.append(tier).append("_").append(name).append(".toml");
  return graphs_dir / file;
}

bool may_name_signal_file(std::string_view name) {
  // The explicit length 2 keeps the NUL in the set; without it the literal would end after "/".
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool signal_graph_exists(const std::filesystem::path& graphs_dir, std::string_view tier,
                         std::string_view name) {
  if (!may_name_signal_file(name)) return false;
  std::error_code ec;
  // The error_code form does not throw: a failed lookup, such as a refused one, answers false.
  const auto status = std::filesystem::status(signal_graph_path(graphs_dir, tier, name), ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace halvex::host
