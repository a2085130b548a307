/*
 * Gathers a few facts from the file system, lays them out as one string and prints that string in
 * a single write. The entry point resolves the socket directories and hands them, with "." as the
 * working directory and a painter, to the text builder, which counts sockets, looks for the seed
 * and the graphs directory, and picks a tip. Directories that cannot be listed and paths that
 * cannot be examined read as absent, so there is no error path back to the caller.
 */
#include "cli/modes/cli_overview.hpp"

#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "cli/modes/doctor/check.hpp"
#include "cli/modes/doctor/doctor.hpp"
#include "host/env_settings.hpp"
#include "host/own_sockets.hpp"
#include "host/vantle_socket_dirs.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace halvex::cli {
namespace fs = std::filesystem;
namespace {

// Matched as case-sensitive substrings of a file name, so "ferrox-a1.sock" counts. The array size
// must equal the number of names: a slot left over would be an empty string, which is found in
// every name.
constexpr std::array<std::string_view, 7> kCountedVantles{
    "ferrox", "lyrion", "grubwick", "kestrum", "ombrel", "corlath", "vimble"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kQuickCommands{{
    {"halvex --help", "View available commands"},
    {"halvex discover", "Discover running vantles"},
    {"halvex doctor", "Check system health"},
    {"halvex deploy <graph.toml>", "Deploy a graph"},
    {"halvex neural-api", "Start Neural API server"},
    {"halvex verify-lineage <path>", "Verify genetic lineage"},
}};

// Looks at the name before anything else, with the extension compared without its dot. An own
// socket is turned away before the substring search, since its name may happen to contain a listed
// one.
bool names_counted_vantle(const fs::path& path) {
  const std::string file_name = base::utf8_lossy(path.filename().native());
  const auto extension = file_name_extension(file_name);
  if (!extension || *extension != "sock") return false;
  if (host::is_own_socket(path)) return false;
  return std::any_of(kCountedVantles.begin(), kCountedVantles.end(), [&](std::string_view vantle) {
    return file_name.find(vantle) != file_name.npos;
  });
}

// Whether the file system can tell anything about `path` (following a symbolic link): it exists,
// of any kind.
bool has_metadata(const fs::path& path) {
  struct stat status {};
  // Fails for a dangling link and for a path below a directory that may not be searched, so both
  // count as absent.
  return ::stat(path.c_str(), &status) == 0;
}

// The number of entries of the graphs directory, or none when it cannot be listed.
std::optional<std::size_t> count_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::size_t count = 0;
  // An error while advancing ends the loop, and the entries counted so far are returned; only a
  // failure to open gives none. Hidden files and subdirectories count as well.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) ++count;
  return count;
}

}  // namespace

std::vector<fs::path> cli_socket_dirs() {
  std::vector<fs::path> dirs;
  const auto add = [&](fs::path dir) {
    // Compares spelling only: "/run/./vellix" becomes "/run/vellix" and is dropped as a repeat,
    // while a link to the same directory stays in the list.
    if (std::find(dirs.begin(), dirs.end(), dir.lexically_normal()) == dirs.end()) {
      dirs.push_back(dir.lexically_normal());
    }
  };
  if (auto socket_dir = host::env_text("HALVEX_SOCKET_DIR")) add(*socket_dir);
  if (auto runtime = host::env_text("XDG_RUNTIME_DIR")) add(fmt::format("{}/halvex", *runtime));
  add("/run/vellix");
  return dirs;
}

std::size_t count_vantle_sockets(std::span<const fs::path> socket_dirs) {
  std::size_t count = 0;
  // A socket reached under several names (a directory listed twice, a link) counts once.
  host::SocketScan scan;
  for (const fs::path& dir : socket_dirs) {
    // A fresh error code for each directory, so that one that cannot be opened does not keep the
    // next from being read.
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (names_counted_vantle(it->path()) && scan.may_be_vantle(it->path())) {
        ++count;
      }
    }
  }
  return count;
}

std::string cli_overview_text(std::span<const fs::path> socket_dirs, const fs::path& working_dir,
                              const Painter& painter) {
  const TextStyle heading{Colour::BrightWhite, true};
  const std::string ok = painter.paint("✅", {Colour::Green});
  const std::string warning = painter.paint("⚠️", {Colour::Yellow});
  std::string out;
  const auto line = [&](std::string_view text) {
    out.append(text);
    out.push_back('\n');
  };

  line(painter.paint("🧠 halvex CLI Mode", {Colour::BrightCyan, true}));
  line("");
  line(painter.paint("System Status:", heading));

  const std::size_t vantles = count_vantle_sockets(socket_dirs);
  if (vantles == 0) {
    line(fmt::format("  {} No running vantles detected", warning));
  } else {
    line(fmt::format("  {} Active vantles: {}", ok,
                     painter.paint(std::to_string(vantles), {Colour::BrightGreen})));
  }

  const fs::path seed = working_dir / ".family.seed";
  const fs::path graphs = working_dir / "graphs";
  if (has_metadata(seed)) {
    line(fmt::format("  {} Family seed: present", ok));
  } else {
    line(fmt::format("  {} No family seed (run 'halvex spore imprint' first)", warning));
  }
  if (has_metadata(graphs)) {
    // An empty directory and one that cannot be listed both print no line here.
    if (const auto entries = count_entries(graphs); entries && *entries > 0) {
      line(fmt::format("  {} Deployment graphs: {}", ok,
                       painter.paint(std::to_string(*entries), {Colour::BrightGreen})));
    }
  }

  line("");
  line(painter.paint("Quick Commands:", heading));
  line("");
  for (const auto& [command, what] : kQuickCommands) {
    line(fmt::format("  {} - {}", painter.paint(command, {Colour::BrightCyan}), what));
  }
  line("");

  // The tip looks again rather than reusing the answers above: each says what it finds when it
  // looks, and the tip asks only whether "graphs" exists, not whether it holds anything.
  SetupTipKind tip = SetupTipKind::Ready;
  // The seed is asked about first, so when both are missing the tip is about the seed.
  if (!has_metadata(seed)) {
    tip = SetupTipKind::FamilySeedMissing;
  } else if (!has_metadata(graphs)) {
    tip = SetupTipKind::GraphsDirMissing;
  }
  line(overview_setup_tip(tip, painter));
  return out;
}

void run_cli_mode() {
  const std::vector<fs::path> dirs = cli_socket_dirs();
  const std::string text = cli_overview_text(dirs, ".", Painter(stdout_colour_enabled()));
  // Log lines are written by a thread of their own: the ones logged before come first.
  base::flush_log_lines();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace halvex::cli
