#include "cli/logging_setup.hpp"

#include "types/env_scope.hpp"

#include <spdlog/logger.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace halvex::cli {
namespace {

using spdlog::level::level_enum;
namespace level = spdlog::level;

constexpr std::string_view kLevelHint =
    "expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number "
    "0-5";

struct DirectiveCase {
  std::string piece;
  FilterDirective expected;
};

TEST(ParseDirective, ReadsLevelsTargetsAndSpans) {
  const std::vector<DirectiveCase> cases = {
      {"info", {std::nullopt, std::nullopt, level::info}},
      {"WaRn", {std::nullopt, std::nullopt, level::warn}},
      {"0", {std::nullopt, std::nullopt, level::off}},
      {"5", {std::nullopt, std::nullopt, level::trace}},
      {"core::ipc=DEBUG", {"core::ipc", std::nullopt, level::debug}},
      {"core::ipc=1", {"core::ipc", std::nullopt, level::err}},
      {"halvex_core", {"halvex_core", std::nullopt, level::trace}},
      {"*=off", {std::nullopt, std::nullopt, level::off}},
      {"core[conn{peer=a}]=debug", {"core", "conn{peer=a}", level::debug}},
      {"[conn]", {std::nullopt, "conn", level::trace}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_directive(c.piece);
    ASSERT_TRUE(parsed) << c.piece << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.piece;
  }
}

TEST(ParseDirective, RejectsMalformedPieces) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x=loud", "invalid level `loud`: " + std::string(kLevelHint)},
      {"x=", "invalid level ``: " + std::string(kLevelHint)},
      {"x=warning", "invalid level `warning`: " + std::string(kLevelHint)},
      {"=info", "invalid filter directive"},
      {"two words", "invalid filter directive"},
      {"core[conn=debug", "invalid filter directive"},
      {"core[conn]debug", "invalid filter directive"},
  };
  for (const auto& [piece, message] : cases) {
    const auto parsed = parse_directive(piece);
    ASSERT_FALSE(parsed) << piece;
    EXPECT_EQ(parsed.error(), message) << piece;
  }
}

TEST(LogFilter, MostSpecificMatchingDirectiveDecides) {
  const auto filter = parse_filter_strict("warn,core=debug,core::ipc=error,core=trace");
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->level_for("core::ipc::listener"), level::err);
  // Of two directives for the same target the later one holds.
  EXPECT_EQ(filter->level_for("core::socket_discovery"), level::trace);
  EXPECT_EQ(filter->level_for("types::system_paths"), level::warn);
  // A module path selects whole path segments only.
  EXPECT_EQ(filter->level_for("core_extra"), level::warn);
  EXPECT_EQ(filter->level_for("core"), level::trace);
  EXPECT_EQ(filter->max_level(), level::trace);
  EXPECT_TRUE(filter->enabled("types", level::critical));
  EXPECT_FALSE(filter->enabled("types", level::info));
}

TEST(LogFilter, ShowsNothingWhereNoDirectiveMatches) {
  const auto filter = parse_filter_strict("core=debug,[conn]=trace");
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled("core::ipc", level::debug));
  EXPECT_FALSE(filter->enabled("types", level::err));
  // Span-narrowed directives never match: halvex logs no spans.
  EXPECT_EQ(filter->max_level(), level::debug);
  EXPECT_EQ(LogFilter().max_level(), level::off);
  EXPECT_FALSE(LogFilter().enabled("core", level::critical));
}

struct ChoiceCase {
  std::string name;
  std::optional<std::string> env;
  std::string log_level;
  bool verbose;
  std::vector<std::pair<std::string, level_enum>> shown;
  std::vector<std::pair<std::string, level_enum>> hidden;
  std::vector<std::string> ignored;
};

TEST(ChooseFilter, FollowsVariableThenVerboseThenLevelText) {
  const std::string loud = "ignoring `x=loud`: invalid level `loud`: " + std::string(kLevelHint);
  const std::vector<ChoiceCase> cases = {
      {"defaults",
       std::nullopt,
       "info",
       false,
       {{"core", level::info}, {"core", level::warn}, {"core", level::err}},
       {{"core", level::debug}, {"core", level::trace}},
       {}},
      {"verbose replaces the level text",
       std::nullopt,
       "warn",
       true,
       {{"core", level::debug}},
       {{"core", level::trace}},
       {}},
      {"per-module list",
       std::nullopt,
       "warn,core::ipc=debug",
       false,
       {{"core::ipc", level::debug}, {"types", level::warn}},
       {{"types", level::info}},
       {}},
      {"a malformed piece is reported and skipped",
       std::nullopt,
       "info,x=loud",
       false,
       {{"x", level::info}},
       {{"x", level::debug}},
       {loud}},
      {"only malformed pieces leave errors only",
       std::nullopt,
       "x=loud,a b",
       false,
       {{"core", level::err}},
       {{"core", level::warn}},
       {loud, "ignoring `a b`: invalid filter directive"}},
      {"a valid variable wins",
       "core=trace",
       "info",
       true,
       {{"core::ipc", level::trace}},
       {{"types", level::err}},
       {}},
      {"a variable with a bad piece is dropped silently",
       "info,x=loud",
       "warn",
       false,
       {{"core", level::warn}},
       {{"core", level::info}},
       {}},
      {"an empty variable shows nothing", "", "trace", true, {}, {{"core", level::critical}}, {}},
      {"a variable of commas shows nothing",
       ",,",
       "trace",
       false,
       {},
       {{"core", level::critical}},
       {}},
  };
  for (const auto& c : cases) {
    const auto chosen = choose_filter(c.env, c.log_level, c.verbose);
    for (const auto& [target, lvl] : c.shown) {
      EXPECT_TRUE(chosen.filter.enabled(target, lvl)) << c.name << ": " << target;
    }
    for (const auto& [target, lvl] : c.hidden) {
      EXPECT_FALSE(chosen.filter.enabled(target, lvl)) << c.name << ": " << target;
    }
    EXPECT_EQ(chosen.ignored, c.ignored) << c.name;
  }
}

std::chrono::system_clock::time_point sample_time() {
  // 2024-05-01T12:34:56.000123Z
  return std::chrono::system_clock::time_point(std::chrono::seconds(1714566896) +
                                               std::chrono::microseconds(123));
}

TEST(FormatLogLine, WritesUtcMicrosecondsAndFiveWideLevel) {
  const std::vector<std::pair<level_enum, std::string>> cases = {
      {level::trace, "TRACE"}, {level::debug, "DEBUG"}, {level::info, " INFO"},
      {level::warn, " WARN"},  {level::err, "ERROR"},   {level::critical, "ERROR"},
  };
  for (const auto& [lvl, label] : cases) {
    EXPECT_EQ(format_log_line(sample_time(), lvl, "🚀 started port=9000", false),
              "2024-05-01T12:34:56.000123Z " + label + " 🚀 started port=9000\n");
  }
}

TEST(FormatLogLine, ColoursTimeAndLevel) {
  EXPECT_EQ(format_log_line(sample_time(), level::warn, "careful", true),
            "\x1b[2m2024-05-01T12:34:56.000123Z\x1b[0m \x1b[33m WARN\x1b[0m careful\n");
  EXPECT_EQ(format_log_line(sample_time(), level::err, "bad", true),
            "\x1b[2m2024-05-01T12:34:56.000123Z\x1b[0m \x1b[31mERROR\x1b[0m bad\n");
}

std::string read_all(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[512];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
  return text;
}

TEST(LogSink, FiltersByModuleAndNeverShowsTheModulePath) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  auto filter = parse_filter_strict("warn,core::ipc=debug");
  ASSERT_TRUE(filter);
  auto sink = make_log_sink(*filter, false, out);
  spdlog::logger ipc("core::ipc::listener", sink);
  spdlog::logger types("types::system_paths", sink);
  ipc.set_level(level::trace);
  types.set_level(level::trace);

  ipc.debug("listening on {}", "/run/x.sock");
  ipc.trace("too fine");
  types.info("not shown");
  types.warn("fallback used");

  const std::string text = read_all(out);
  std::fclose(out);
  EXPECT_NE(text.find("DEBUG listening on /run/x.sock\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN fallback used\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("too fine"), std::string::npos);
  EXPECT_EQ(text.find("not shown"), std::string::npos);
  EXPECT_EQ(text.find("core::ipc"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(ColourFromEnv, OnUnlessNoColorHasAValue) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"", true}, {"1", false}, {"0", false}};
  for (const auto& [value, colour] : cases) {
    test_env::EnvScope env;
    env.put("NO_COLOR", value);
    EXPECT_EQ(colour_from_env(), colour) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace halvex::cli
