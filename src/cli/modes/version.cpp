/*
 * Builds the version output as one string and writes it to standard output. version_text returns
 * either the single version line or, in detail, a boxed title, a list of facts and a list of
 * capabilities, styled through the painter it is handed. run_version_mode takes its painter from
 * the environment and flushes pending log lines before it writes, so that the two outputs keep
 * their order.
 */
#include "cli/modes/version.hpp"

#include "base/logging.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace halvex::cli {
namespace {

constexpr std::size_t kBoxInnerWidth = 74;
constexpr std::string_view kLanguage = "C++";
constexpr std::string_view kLanguageEmoji = "⚙️";

// Repeats a whole string because a box-drawing character takes several bytes in UTF-8, while
// std::string(count, char) can repeat only a single byte.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(piece);
  return out;
}

}  // namespace

std::string version_text(bool detailed, const Painter& painter) {
  // The short form returns before the painter is used, so it carries no styling whatever the
  // painter's settings.
  if (!detailed) return fmt::format("halvex v{}\n", kHalvexVersion);

  const TextStyle frame{Colour::BrightCyan};
  const TextStyle label{Colour::None, true};
  std::string out;
  auto line = [&out](std::string_view text) { out.append(text).push_back('\n'); };
  auto fact = [&](std::string_view name, std::string_view value, Colour colour) {
    line(fmt::format("{} {}", painter.paint(name, label), painter.paint(value, {colour})));
  };
  auto bullet = [&](std::string_view text) {
    line(fmt::format("  {} {}", painter.paint("•", frame), text));
  };

  // The title is 32 columns wide on screen: each brain emoji takes two.
  constexpr std::string_view kTitle = "🧠 halvex Version Information 🧠";
  // Screen columns, not bytes: 18 before the title and 74 - 18 - 32 = 24 after it fill the inner
  // width. A changed title needs a new kTitleColumns, or the right border moves out of line.
  constexpr std::size_t kTitleIndent = 18;
  constexpr std::size_t kTitleColumns = 32;
  const std::string blank_row = "║" + std::string(kBoxInnerWidth, ' ') + "║";
  line(painter.paint("╔" + repeat("═", kBoxInnerWidth) + "╗", frame));
  line(painter.paint(blank_row, frame));
  line(painter.paint(fmt::format("║{}{}{}║", std::string(kTitleIndent, ' '), kTitle,
                                 std::string(kBoxInnerWidth - kTitleIndent - kTitleColumns, ' ')),
                     frame));
  line(painter.paint(blank_row, frame));
  line(painter.paint("╚" + repeat("═", kBoxInnerWidth) + "╝", frame));
  line("");
  fact("Version:", kHalvexVersion, Colour::BrightGreen);
  fact("Architecture:", "RizUdo v1.0.0", Colour::BrightYellow);
  // Fixed text: neither the count nor the names are derived from the command tree.
  fact("Modes:", "7 (cli, neural-api, deploy, api, verify-lineage, doctor, version)",
       Colour::BrightBlue);
  fact(fmt::format("Pure {}:", kLanguage), "Evolving to 100%", Colour::BrightMagenta);
  fact("Build Date:", "unknown", Colour::None);
  fact(fmt::format("{} Version:", kLanguage), "unknown", Colour::None);
  line("");
  line(painter.paint("Capabilities:", {Colour::None, true, true}));
  bullet("System management and orchestration");
  bullet("Graph-based deployment (Neural API)");
  bullet("Genetic lineage verification");
  bullet("Health diagnostics");
  bullet("Vantle discovery and coordination");
  line("");
  line(painter.paint(fmt::format("{} 100% {}  •  🌱 Self-Evolving  •  ⚛️  TRUE VANTLE",
                                 kLanguageEmoji, kLanguage),
                     {Colour::BrightGreen}));
  return out;
}

base::Result<void> run_version_mode(bool detailed) {
  const std::string text = version_text(detailed, Painter::from_env());
  // Log lines are written by a thread of their own: the ones logged before come first.
  base::flush_log_lines();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace halvex::cli
