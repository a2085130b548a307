#include "base/toml_text.hpp"
#include "base/unicode_text.hpp"
#include "graph/neural_graph/node_toml.hpp"
#include "handlers/signal/signal_handlers.hpp"
#include "host/signal_graphs.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace halvex::signal_handlers {

namespace fs = std::filesystem;
namespace bj = boost::json;
using base::ErrorChain;

namespace {

// The entry a file name of the signals directory stands for, or none. The extension is the text
// after the last "."; a name whose only "." leads it has none.
std::optional<SignalGraphEntry> entry_for(std::string_view file_name, const fs::path& path) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (file_name.substr(dot + 1) != "toml") return std::nullopt;
  const std::string_view stem = file_name.substr(0, dot);
  if (!base::is_valid_utf8(stem)) return std::nullopt;
  const auto underscore = stem.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const std::string_view tier = stem.substr(0, underscore);
  if (!host::is_signal_tier(tier)) return std::nullopt;
  const std::string_view name = stem.substr(underscore + 1);
  return SignalGraphEntry{fmt::format("{}.{}", tier, name), std::string(tier), std::string(name),
                          base::utf8_lossy(path.native())};
}

}  // namespace

std::vector<SignalGraphEntry> scan_signal_graphs(const fs::path& graphs_dir) {
  std::vector<SignalGraphEntry> entries;
  std::error_code ec;
  // The type of an entry is not looked at: a directory or a link named like a signal file is
  // listed, and dispatch finds out whether it can run.
  fs::directory_iterator it(graphs_dir / "signals", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (auto entry = entry_for(path.filename().native(), path))
      entries.push_back(std::move(*entry));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

bj::array signal_rows(std::span<const SignalGraphEntry> entries) {
  bj::array rows;
  rows.reserve(entries.size());
  for (const auto& entry : entries) {
    rows.push_back(bj::object{{"graph", entry.graph},
                              {"name", entry.name},
                              {"signal", entry.signal},
                              {"tier", entry.tier}});
  }
  return rows;
}

base::Result<bj::value> read_signal_tools_document(const fs::path& graphs_dir) {
  // Joined as it stands: the file system resolves the "..", so a linked graphs directory finds
  // the config directory beside its target.
  const fs::path path = graphs_dir / "../config/signal_tools.toml";
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    return ErrorChain::because(
        fmt::format("signal_tools.toml not found at {}", base::utf8_lossy(path.native())));
  }
  // A file that is there but cannot be read answers one text whatever stopped the reading; the
  // reading error stays beneath it as its cause.
  auto text = base::read_utf8_file(path.native());
  if (!text) {
    const auto& failure = text.error();
    ErrorChain cause =
        failure.io
            ? ErrorChain::from_io(failure.io, fmt::format("{} (os error {})", failure.io.message(),
                                                          failure.io.value()))
            : ErrorChain::because(failure.message);
    return std::move(cause).context("Failed to read signal_tools.toml");
  }
  auto document = base::parse_toml(*text, path.native());
  if (!document) {
    return ErrorChain::because(document.error().description)
        .context("Failed to parse signal_tools.toml");
  }
  return neural_graph::toml_to_json(*document, neural_graph::TomlDatetimeAs::marker);
}

}  // namespace halvex::signal_handlers
