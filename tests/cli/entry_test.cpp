/*
 * Checks what the command line settles around a mode's run: the descriptor limit, the bind mode,
 * the security guard, the form of printed errors, the worker count, and the dispatch itself. Most
 * decisions are tested as tables of inputs and expected results, with environment variables set
 * per row where they matter. Where warnings are part of the behaviour, a log capture is opened
 * before the call and its lines are compared afterwards. The dispatcher tests go through
 * async_main on a private event loop, so they cover the path from a parsed command to its result.
 */
#include "cli/entry.hpp"
#include "base/log_targets.hpp"
#include "cli/dispatch.hpp"
#include "cli/modes/version.hpp"
#include "cli/start_up.hpp"
#include "core/secure_channel/zrqn_config.hpp"

#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::cli {
namespace {

namespace level = spdlog::level;
using host::BindMode;

// ---- descriptor limit ------------------------------------------------------------------------

struct LimitCase {
  // The pair as getrlimit would report it; either may be RLIM_INFINITY.
  rlim_t soft, hard;
  // When false, plan_fd_limit returns nothing and the remaining columns are not read.
  bool changes;
  rlim_t target, counted_soft, counted_hard;
};

// A plan is made while the counted soft limit lies below 65536. So 65535 is still raised by one,
// whereas 65536 and 100000 are left alone and never lowered.
TEST(PlanFdLimit, RaisesTowardsTheHardLimitUpTo65536) {
  const rlim_t inf = RLIM_INFINITY;
  const std::vector<LimitCase> cases = {
      {1024, 4096, true, 4096, 1024, 4096},  {1024, 524288, true, 65536, 1024, 524288},
      {1024, inf, true, 65536, 1024, 65536}, {65535, 1048576, true, 65536, 65535, 1048576},
      {1024, 1024, true, 1024, 1024, 1024},  // the call is made even when nothing moves
      {inf, inf, true, 65536, 1024, 65536},  // an unlimited soft limit counts as 1024
      {65536, 65536, false, 0, 0, 0},        {100000, inf, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto change = plan_fd_limit(rlimit{c.soft, c.hard});
    ASSERT_EQ(change.has_value(), c.changes) << c.soft << "/" << c.hard;
    if (!change) continue;
    EXPECT_EQ(change->target, c.target);
    EXPECT_EQ(change->counted_soft, c.counted_soft);
    EXPECT_EQ(change->counted_hard, c.counted_hard);
    EXPECT_EQ(change->wanted.rlim_cur, c.target);
    // For an unlimited hard limit this stays RLIM_INFINITY although counted_hard says 65536.
    // Writing the counted number back would lower the hard limit, which an unprivileged process
    // cannot undo.
    EXPECT_EQ(change->wanted.rlim_max, c.hard) << "the hard limit is kept exactly as read";
  }
}

// This changes the real limit of the test process, so the original pair is saved first and written
// back by the last call.
TEST(RaiseFdLimit, LiftsTheOwnSoftLimitAndSaysSo) {
  test_logs::LogCapture capture{std::string(base::log_targets::kRoot)};
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Start from a low soft limit so that there is something to raise.
  rlimit low = before;
  // A soft limit above the hard one would make setrlimit fail, hence the cap. With a hard limit of
  // 4096 the test starts from 256.
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  raise_fd_limit();

  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  // Mirrors the counting in the plan, since the log line prints this finite number. With a hard
  // limit of 1048576 the soft limit ends at 65536 and the line reads 256 → 65536 (hard=1048576).
  const rlim_t hard = before.rlim_max == RLIM_INFINITY ? 65536 : before.rlim_max;
  EXPECT_EQ(after.rlim_cur, std::min<rlim_t>(hard, 65536));
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  EXPECT_TRUE(capture.has(level::info, fmt::format("Raised FD soft limit: {} → {} (hard={})",
                                                   low.rlim_cur, after.rlim_cur, hard)));
  ::setrlimit(RLIMIT_NOFILE, &before);
}

// ---- bind mode -------------------------------------------------------------------------------

constexpr std::string_view kBindModeTcpWarning =
    "DEPRECATED: --bind-mode tcp_only is a legacy pattern. Use --bind-mode dual — transport "
    "strategy is resolved by the gate's atomic composition profile.";
// Belongs to the --tcp-only switch, while the text above belongs to the option value. Choosing TCP
// through VANTLE_BIND_MODE logs neither.
constexpr std::string_view kTcpOnlyWarning =
    "DEPRECATED: --tcp-only is a legacy flag. Use --bind-mode dual — transport strategy is "
    "resolved by the gate's atomic composition profile.";

struct BindCase {
  // No value means the option was not given. An empty string was given and counts as an unknown
  // mode.
  std::optional<std::string> option;
  bool tcp_only;
  std::optional<std::string> env;
  BindMode expected;
  // The complete list in the order logged; an empty list means that the call must stay silent.
  std::vector<std::string> warnings;
};

// Option values ignore case and accept a hyphen for the underscore, but are not trimmed, so "
// dual" is unknown. An unknown option warns and then lets the next source decide: "nope" with the
// switch gives TcpOnly and two warnings. A valid option silences the switch, and an unknown
// variable value falls to UdsOnly without a warning.
TEST(ResolveBindMode, OptionThenSwitchThenVariableThenDefault) {
  const std::string unknown_blank = "Unknown --bind-mode ' dual', falling back to env/default";
  const std::vector<BindCase> cases = {
      {"DUAL", false, std::nullopt, BindMode::Dual, {}},
      {"TCP-ONLY", false, std::nullopt, BindMode::TcpOnly, {std::string(kBindModeTcpWarning)}},
      {" dual", false, std::nullopt, BindMode::UdsOnly, {unknown_blank}},
      {"",
       false,
       std::nullopt,
       BindMode::UdsOnly,
       {"Unknown --bind-mode '', falling back to env/default"}},
      {"nope",
       true,
       std::nullopt,
       BindMode::TcpOnly,
       {"Unknown --bind-mode 'nope', falling back to env/default", std::string(kTcpOnlyWarning)}},
      {"nope",
       false,
       "dual",
       BindMode::Dual,
       {"Unknown --bind-mode 'nope', falling back to env/default"}},
      {"uds_only", true, "tcp_only", BindMode::UdsOnly, {}},
      {std::nullopt, false, "tcp_only", BindMode::TcpOnly, {}},
      {std::nullopt, false, "sideways", BindMode::UdsOnly, {}},
      {std::nullopt, false, std::nullopt, BindMode::UdsOnly, {}},
  };
  for (const auto& c : cases) {
    test_env::EnvScope env;
    env.put("VANTLE_BIND_MODE", c.env);
    // Opened anew for each row, and before the call, so that the captured lines belong to this row
    // alone.
    test_logs::LogCapture capture{std::string(base::log_targets::kRoot)};
    // The view points into the string held by the table, which outlives the call.
    const auto option = c.option ? std::optional<std::string_view>(*c.option) : std::nullopt;
    EXPECT_EQ(resolve_bind_mode(option, c.tcp_only), c.expected) << c.option.value_or("<none>");
    std::vector<std::string> warnings;
    // Comparing the whole list, rather than looking for one message, also catches extra warnings
    // and a changed order.
    for (const auto& line : capture.lines()) {
      EXPECT_EQ(line.level, level::warn);
      warnings.push_back(line.message);
    }
    EXPECT_EQ(warnings, c.warnings) << c.option.value_or("<none>");
  }
}

// ---- security guard and posture --------------------------------------------------------------

struct PostureCase {
  // FAMILY_ID is consulted before HALVEX_FAMILY_ID here, the opposite of the socket search in the
  // enroll tests.
  std::optional<std::string> family_id, halvex_family_id, insecure;
  bool refused;
  level::level_enum posture_level;
  std::string posture;
};

// The guard refuses when a family other than "default" meets an insecure value of exactly "1" or
// "true". "TRUE" and "yes" do not switch insecure mode on, so those rows run in production mode.
// With an empty or "default" family, insecure mode is allowed and logged as a warning.
TEST(SecurityPosture, GuardAndPostureLine) {
  const std::string required =
      "Secure Socket Architecture: ZRQN authentication required for all vantle connections";
  const std::string insecure = "INSECURE MODE — no ZRQN authentication. Development only.";
  const std::string standalone =
      "No FAMILY_ID set — running in development/standalone mode mode=standalone";
  const std::vector<PostureCase> cases = {
      {"fam1", std::nullopt, "1", true, level::info, ""},
      {"fam1", std::nullopt, "true", true, level::info, ""},
      {"fam1", std::nullopt, "TRUE", false, level::info,
       required + " family_id=fam1 mode=production"},
      {"fam1", std::nullopt, "yes", false, level::info,
       required + " family_id=fam1 mode=production"},
      {"default", std::nullopt, "1", false, level::warn, insecure},
      // An empty FAMILY_ID still counts as present: HALVEX_FAMILY_ID is not consulted.
      {"", "fam2", "1", false, level::warn, insecure},
      {std::nullopt, "fam2", "1", true, level::info, ""},
      {std::nullopt, "fam2", std::nullopt, false, level::info,
       required + " family_id=fam2 mode=production"},
      {std::nullopt, std::nullopt, std::nullopt, false, level::info, standalone},
  };
  for (const auto& c : cases) {
    test_env::EnvScope env;
    env.put("FAMILY_ID", c.family_id);
    env.put("HALVEX_FAMILY_ID", c.halvex_family_id);
    env.put("HALVEX_INSECURE", c.insecure);
    const auto guard = core::secure_channel::check_insecure_guard();
    EXPECT_EQ(!guard, c.refused) << c.family_id.value_or("<unset>");
    if (!guard) {
      EXPECT_EQ(guard.error().message(),
                "FAMILY_ID and HALVEX_INSECURE=1 cannot coexist — production mode requires ZRQN "
                "authentication");
      // A refused start has no posture to report, so the log is not examined for such rows.
      continue;
    }
    test_logs::LogCapture capture("halvex_core::zrqn_client::config");
    core::secure_channel::log_zrqn_posture();
    // Exactly one line may appear. Stopping here on a wrong count also keeps front() below from
    // reading an empty list.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.has(c.posture_level, c.posture)) << capture.lines().front().message;
  }
}

// ---- printed errors and start-up settings ----------------------------------------------------

TEST(PrintError, CausesUnderCausedBy) {
  // Takes the messages from the outermost to the root cause and builds the error from the inside
  // out: for top, middle, bottom, root it starts with root and wraps it in bottom, middle and top.
  // The list needs at least one entry.
  const auto chain = [](std::vector<std::string> links) {
    auto error = base::ErrorChain::because(links.back());
    for (auto it = links.rbegin() + 1; it != links.rend(); ++it) {
      error = std::move(error).context(*it);
    }
    return error;
  };
  // A single cause is indented by four spaces without a number, and two or more are numbered from
  // 0. Further lines of a numbered cause are indented by seven, four plus the width of "0: ", so
  // that they line up with its text.
  EXPECT_EQ(print_error(chain({"Lineage verification failed"})), "Lineage verification failed");
  EXPECT_EQ(print_error(chain({"Cannot read graph: x", "No such file"})),
            "Cannot read graph: x\n\nCaused by:\n    No such file");
  EXPECT_EQ(print_error(chain({"top", "middle", "bottom", "root"})),
            "top\n\nCaused by:\n    0: middle\n    1: bottom\n    2: root");
  EXPECT_EQ(print_error(chain({"top", "first\nsecond"})),
            "top\n\nCaused by:\n    first\n    second");
  EXPECT_EQ(print_error(chain({"top", "a\nb", "c"})),
            "top\n\nCaused by:\n    0: a\n       b\n    1: c");
}

TEST(WorkerThreadCount, PositiveIntegerOrProcessorCount) {
  EXPECT_EQ(*worker_thread_count("3"), 3u);
  EXPECT_GE(*worker_thread_count(std::nullopt), 1u);
  // An empty value is an error, unlike an absent one, which falls back to the processor count. The
  // blank in "4 " is not trimmed, and the last number exceeds the 64-bit maximum of
  // 18446744073709551615.
  for (const std::string bad : {"0", "", "-2", "two", "4 ", "99999999999999999999"}) {
    const auto count = worker_thread_count(bad);
    ASSERT_FALSE(count) << bad;
    // The message has to name the variable so that a user can tell which setting was rejected.
    EXPECT_NE(count.error().find(std::string(kWorkerThreadsVariable)), std::string::npos);
  }
}

// ---- dispatcher ------------------------------------------------------------------------------

base::Result<void> dispatch(Commands command) {
  // The loop runs on the calling thread, so run() returns once the coroutine has finished and the
  // helper can hand its result back like an ordinary function.
  boost::asio::io_context context;
  Cli cli;
  cli.command = std::move(command);
  std::optional<base::Result<void>> outcome;
  boost::asio::co_spawn(context, async_main(std::move(cli)),
                        [&](std::exception_ptr fault, base::Result<void> result) {
                          // An exception from the mode leaves through context.run() and reaches
                          // the test, instead of being lost in the completion handler.
                          if (fault) std::rethrow_exception(fault);
                          outcome = std::move(result);
                        });
  context.run();
  // If the handler never ran, value() throws, so an unfinished coroutine cannot pass for a result.
  return outcome.value();
}

TEST(Dispatcher, UndeployWithoutAVantleIsRefused) {
  const auto result = dispatch({Commands::Nucleus{{NucleusCommands::Undeploy{}}}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Vantle name required for undeploy");
}

TEST(Dispatcher, NeuralApiWarnsOfItsDeprecationBeforeResolvingTheBindMode) {
  test_env::EnvScope env;
  env.unset("VANTLE_BIND_MODE");
  // The mode runs, in a private directory, and ends at once: its socket lies under a file, where
  // nothing can be bound.
  test_support::TempDir dir;
  // With a regular file in the place of a directory, the socket path below it cannot be created,
  // whatever rights the test runs with.
  std::ofstream(dir.path() / "file") << "x";
  env.set("HALVEX_SOCKET_DIR", dir.path().string());
  env.set("XDG_RUNTIME_DIR", dir.path().string());
  env.set("XDG_DATA_HOME", (dir.path() / "data").string());
  env.set("XDG_STATE_HOME", (dir.path() / "state").string());
  env.set("HALVEX_MODE", "join");
  for (const char* name : {"FAMILY_ID", "HALVEX_FAMILY_ID", "HALVEX_INSECURE", "NOTIFY_SOCKET"}) {
    env.unset(name);
  }
  test_logs::LogCapture capture{std::string(base::log_targets::kRoot)};
  Commands::NeuralApi neural_api;
  // The same inputs as in the bind mode table: the unknown option logs one warning and the switch
  // another. Together with the deprecation notice that makes the three lines expected below.
  neural_api.bind_mode = "nope";
  neural_api.tcp_only = true;
  neural_api.socket = dir.path() / "file" / "neural-api.sock";
  const auto result = dispatch({neural_api});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Neural API server failed");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0].message,
      "⚠️  `halvex neural-api` is deprecated. Use `halvex api` or `halvex nucleus` instead "
      "— both include the Neural API automatically (G22 convergence).");
  EXPECT_EQ(lines[1].message, "Unknown --bind-mode 'nope', falling back to env/default");
  EXPECT_EQ(lines[2].message, kTcpOnlyWarning);
}

TEST(Dispatcher, VersionPrintsTheVersionLine) {
  // Capturing has to start before the dispatch and end before the assertions, so that the text
  // compared is what the command printed.
  testing::internal::CaptureStdout();
  const auto result = dispatch({Commands::Version{}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "halvex v4.57.0\n");
  EXPECT_TRUE(result);
}

// ---- version mode ----------------------------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A newline closes a line and does not open another: "a\n\nb\n" gives a, an empty line and b.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Counts the bytes that are not UTF-8 continuation bytes, whose top two bits are 10. The two bytes
// C3 A9 of é thus count once. The box is drawn to a width in characters, which size() would
// overstate.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

TEST(VersionMode, DetailedBoxAndFacts) {
  const std::string plain = version_text(true, Painter(false));
  const auto lines = lines_of(plain);
  // The checks below use fixed line numbers up to 19, so a wrong count has to stop the test here.
  ASSERT_EQ(lines.size(), 21u);
  for (const std::size_t empty : {5u, 12u, 19u}) EXPECT_EQ(lines[empty], "");
  for (const std::size_t frame : {0u, 1u, 3u, 4u}) EXPECT_EQ(code_points(lines[frame]), 76u);
  // Each of the two brain emoji takes two columns.
  EXPECT_EQ(code_points(lines[2]) + 2, 76u);
  EXPECT_EQ(lines[6], "Version: 4.57.0");
  EXPECT_EQ(lines[8], "Modes: 7 (cli, neural-api, deploy, api, verify-lineage, doctor, version)");
  EXPECT_EQ(lines[14], "  • System management and orchestration");

  // Styling changes no text.
  std::string styled = version_text(true, Painter(true));
  // Without this, a painter that added no styling at all would satisfy the comparison at the end.
  ASSERT_NE(styled, plain);
  std::string stripped;
  for (std::size_t i = 0; i < styled.size(); ++i) {
    if (styled[i] == '\x1b') {
      // Jumps to the m that ends the styling sequence, and the loop's increment then steps past
      // it. In "\x1b[1mA" the index goes from 0 to 3, and A at 4 is the next character kept.
      i = styled.find('m', i);
      continue;
    }
    stripped.push_back(styled[i]);
  }
  EXPECT_EQ(stripped, plain);
}

}  // namespace
}  // namespace halvex::cli
