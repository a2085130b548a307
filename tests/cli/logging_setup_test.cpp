#include "cli/logging_setup.hpp"

#include "base/logging.hpp"

#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

#include <spdlog/logger.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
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

// The date and time up to the second are kept from line to line: a line in another second (or
// back in an earlier one) must still show its own.
TEST(FormatLogLine, EachLineShowsItsOwnSecondAndFraction) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  const struct {
    std::chrono::system_clock::time_point time;
    std::string stamp;
  } cases[] = {
      {sample_time(), "2024-05-01T12:34:56.000123Z"},
      {sample_time() + microseconds(999'876), "2024-05-01T12:34:56.999999Z"},
      {sample_time() + microseconds(999'877), "2024-05-01T12:34:57.000000Z"},
      {sample_time() + seconds(86'400 * 31), "2024-06-01T12:34:56.000123Z"},
      {sample_time(), "2024-05-01T12:34:56.000123Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_line(c.time, level::info, "x", false), c.stamp + "  INFO x\n");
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
  sink->flush();

  const std::string text = read_all(out);
  std::fclose(out);
  EXPECT_NE(text.find("DEBUG listening on /run/x.sock\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN fallback used\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("too fine"), std::string::npos);
  EXPECT_EQ(text.find("not shown"), std::string::npos);
  EXPECT_EQ(text.find("core::ipc"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// The lines of a log file, each without its line end; a line still being written is left out.
std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> lines;
  std::string all = text.str();
  std::size_t start = 0;
  for (std::size_t end = all.find('\n'); end != std::string::npos; end = all.find('\n', start)) {
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The message of a line written without colour: what follows the time and the level.
std::string message_of(const std::string& line) {
  constexpr std::size_t kPrefix = std::string_view("2024-05-01T12:34:56.000123Z  INFO ").size();
  return line.size() >= kPrefix ? line.substr(kPrefix) : line;
}

// A client's text is shown within its message's line; only the program's own line feeds (a
// pretty JSON rendering) start lines.
TEST(LogSink, NoMessageStartsALineOfItsOwn) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  auto sink = make_log_sink(*parse_filter_strict("trace"), false, out);
  spdlog::logger logger("handlers::protocol", sink);
  logger.set_level(level::trace);

  logger.info("📝 registered: {}", "evil\n2026-12-19T00:00:00.000000Z  INFO ✅ forged\r\x1b[2J");
  logger.warn("{}", std::string("nul \0 byte", 10));
  base::log_lines(logger, level::info, "  params: {}", "{\n  \"a\": \"\u0085\"\n}");
  sink->flush();

  const std::string text = read_all(out);
  std::fclose(out);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(message_of(text.substr(start, end - start)));
    start = end + 1;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "📝 registered: evil\\n2026-12-19T00:00:00.000000Z  INFO ✅ "
                       "forged\\r\\u{1b}[2J",
                       "nul \\0 byte",
                       "  params: {",
                       "  \"a\": \"\\u{85}\"",
                       "}",
                   }))
      << text;
}

// A sink writing to a file of its own, which the test reads through another descriptor while
// the sink's writer may be writing.
class QueuedSink : public ::testing::Test {
 protected:
  std::shared_ptr<spdlog::sinks::sink> make(LogSinkOptions options) {
    out_ = std::fopen(path_.c_str(), "w");
    if (out_ == nullptr) throw std::runtime_error("cannot open " + path_);
    auto filter = parse_filter_strict("trace");
    return make_log_sink(*filter, false, out_, options);
  }
  ~QueuedSink() override {
    if (out_ != nullptr) std::fclose(out_);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : file_lines(path_)) out.push_back(message_of(line));
    return out;
  }

  test_support::TempDir dir_;
  const std::string path_ = dir_.file("log");
  std::FILE* out_ = nullptr;
};

// Info lines wait for a whole hour to gather, so whatever is written before that was written for
// a reason the test controls.
constexpr auto kNeverByTime = std::chrono::hours(1);

TEST_F(QueuedSink, LinesFromManyThreadsArriveWholeAndInTheirOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  // A small queue, so that the threads also wait for room on the way.
  auto sink = make({.capacity = 16, .batch_delay = std::chrono::milliseconds(1)});
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&sink, t] {
        spdlog::logger logger(fmt::format("thread{}", t), sink);
        logger.set_level(level::trace);
        for (int i = 0; i < kLines; ++i) logger.info("thread {} line {} {}", t, i, "xxxxxxxx");
      });
    }
    for (auto& thread : threads) thread.join();
  }
  sink->flush();

  const auto lines = file_lines(path_);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int t = -1;
    int i = -1;
    char tail[16] = {};
    ASSERT_EQ(std::sscanf(message_of(line).c_str(), "thread %d line %d %15s", &t, &i, tail), 3)
        << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]) << "out of order: " << line;
    EXPECT_STREQ(tail, "xxxxxxxx") << line;
    EXPECT_EQ(line.substr(26, 7), "Z  INFO") << line;
    next[t] = i + 1;
  }
}

TEST_F(QueuedSink, FlushWritesWhatIsQueued) {
  auto sink = make({.capacity = 100, .batch_delay = kNeverByTime});
  spdlog::logger logger("core", sink);
  logger.set_level(level::trace);
  logger.info("one");
  logger.debug("two");
  logger.trace("three");
  // Nothing asks for them yet: they wait to be written together.
  EXPECT_TRUE(messages().empty());
  sink->flush();
  EXPECT_EQ(messages(), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(QueuedSink, AFullQueueMakesTheCallerWaitAndLosesNothing) {
  constexpr std::size_t kCapacity = 2;
  constexpr int kLines = 60;
  auto sink = make({.capacity = kCapacity, .batch_delay = kNeverByTime});
  spdlog::logger logger("core", sink);
  logger.set_level(level::trace);
  for (int i = 0; i < kLines; ++i) logger.info("line {}", i);
  // The caller cannot have run ahead of the writer by more than a queue and the batch being
  // written.
  EXPECT_GE(messages().size(), kLines - 2 * kCapacity);
  sink->flush();
  std::vector<std::string> expected;
  for (int i = 0; i < kLines; ++i) expected.push_back(fmt::format("line {}", i));
  EXPECT_EQ(messages(), expected);
}

TEST_F(QueuedSink, WarnAndErrorAreWrittenAtOnceWithTheLinesBeforeThem) {
  for (const auto urgent : {level::warn, level::err, level::critical}) {
    auto sink = make({.capacity = 100, .batch_delay = kNeverByTime});
    {
      spdlog::logger logger("core", sink);
      logger.set_level(level::trace);
      logger.info("before");
      // Lets the writer settle into gathering, where only a pressing line wakes it (the test
      // holds whether or not it has by then).
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      logger.log(urgent, "urgent");
      // No flush: the line must come by itself.
      std::vector<std::string> seen;
      for (int polls = 0; polls < 3000; ++polls) {
        seen = messages();
        if (seen.size() >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(seen, (std::vector<std::string>{"before", "urgent"})) << static_cast<int>(urgent);
    }
    // The sink, and its writer, end before the output they write to is closed.
    sink.reset();
    std::fclose(out_);
    out_ = nullptr;
  }
}

TEST_F(QueuedSink, DestroyingTheSinkWritesWhatIsQueued) {
  auto sink = make({.capacity = 100, .batch_delay = kNeverByTime});
  {
    spdlog::logger logger("core", sink);
    logger.set_level(level::trace);
    logger.info("last words");
  }
  sink.reset();
  EXPECT_EQ(messages(), std::vector<std::string>{"last words"});
}

// The line is made from what the message held when it was logged: its time, not the time of
// the writing, and its text, even when the caller's buffer changes at once.
TEST_F(QueuedSink, ALineShowsTheMessageAsItWasLogged) {
  auto sink = make({.capacity = 100, .batch_delay = kNeverByTime});
  const std::string name = "core";
  std::string text = "📡 Dispatch: crypto.sign → crypto.sign_ed25519";
  const struct {
    level_enum level;
    const char* filename;
  } cases[] = {
      {level::info, nullptr},
      {level::warn, nullptr},
      {level::debug, base::kept_line_breaks_mark()},
  };
  for (const auto& c : cases) {
    text.append("\n.");
    const spdlog::details::log_msg msg(sample_time(), spdlog::source_loc{c.filename, 0, nullptr},
                                       spdlog::string_view_t(name.data(), name.size()), c.level,
                                       spdlog::string_view_t(text.data(), text.size()));
    sink->log(msg);
    text.assign(text.size(), '#');
  }
  sink->flush();
  // Each message overwrote the one before it with as many '#' as it had bytes.
  const std::string stamp = "2024-05-01T12:34:56.000123Z ";
  const std::size_t first =
      std::string_view("📡 Dispatch: crypto.sign → crypto.sign_ed25519\n.").size();
  EXPECT_EQ(file_lines(path_),
            (std::vector<std::string>{
                stamp + " INFO 📡 Dispatch: crypto.sign → crypto.sign_ed25519\\n.",
                stamp + " WARN " + std::string(first, '#') + "\\n.",
                stamp + "DEBUG " + std::string(first + 2, '#'),
                ".",
            }));
}

// A held text is masked in every line logged while a hold of it lives, also when the line is
// written after the hold has gone, and shown again in lines logged later.
TEST_F(QueuedSink, HeldTextsAreMaskedInTheLinesLoggedMeanwhile) {
  auto sink = make({.capacity = 100, .batch_delay = kNeverByTime});
  spdlog::logger logger("core::ipc", sink);
  logger.set_level(level::trace);
  logger.info("before: s3cr3t");
  std::optional<base::LogMaskHold> first(std::in_place, base::TextMask({"s3cr3t"}));
  {
    const base::LogMaskHold second(base::TextMask({"s3cr3t", "k3y"}));
    logger.trace("both: /x/s3cr3t k3y");
  }
  logger.info("one: s3cr3t k3y");
  first.reset();
  logger.info("none: s3cr3t");
  sink->flush();
  EXPECT_EQ(messages(), (std::vector<std::string>{"before: s3cr3t", "both: /x/*** ***",
                                                  "one: *** k3y", "none: s3cr3t"}));
}

// Runs `work(0)` … `work(count - 1)` on threads of their own and waits for them all. A sink that
// lost a wake-up would hang its callers: past the deadline the run ends here instead.
void run_threads_bounded(int count, const std::function<void(int)>& work) {
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&work, &finished, t] {
      work(t);
      finished.fetch_add(1, std::memory_order_release);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (finished.load(std::memory_order_acquire) < count) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "logging threads still waiting after 60 s\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& thread : threads) thread.join();
}

// Checks that the lines "<name> <thread> <i>" of each thread come in the order 0, 1, 2, …; returns
// how many lines of each thread were seen.
std::vector<int> lines_per_thread_in_order(const std::vector<std::string>& messages,
                                           const std::string& name, int threads) {
  std::vector<int> seen(threads, 0);
  const std::string format = name + " %d %d";
  for (const auto& message : messages) {
    int t = -1;
    int i = -1;
    if (std::sscanf(message.c_str(), format.c_str(), &t, &i) != 2) continue;
    if (t < 0 || t >= threads) {
      ADD_FAILURE() << message;
      continue;
    }
    EXPECT_EQ(i, seen[t]) << "out of order: " << message;
    seen[t] = i + 1;
  }
  return seen;
}

// Threads take turns through a counter: each line of a turn is logged after the line of the turn
// before it, on another thread, so it must be written after it, while other threads log at will.
TEST_F(QueuedSink, ALineLoggedAfterAnotherOnAnyThreadIsWrittenAfterIt) {
  constexpr int kRelays = 3;
  constexpr int kTurns = 600;
  constexpr int kOthers = 3;
  constexpr int kOtherLines = 400;
  auto sink = make({.capacity = 4, .batch_delay = std::chrono::milliseconds(1)});
  std::atomic<int> turn{0};
  run_threads_bounded(kRelays + kOthers, [&](int t) {
    spdlog::logger logger(fmt::format("thread{}", t), sink);
    logger.set_level(level::trace);
    if (t >= kRelays) {
      for (int i = 0; i < kOtherLines; ++i) logger.info("other {} {}", t - kRelays, i);
      return;
    }
    for (;;) {
      int now = turn.load(std::memory_order_acquire);
      while (now < kTurns && now % kRelays != t) {
        std::this_thread::yield();
        now = turn.load(std::memory_order_acquire);
      }
      if (now >= kTurns) return;
      logger.log(now % 7 == 0 ? level::warn : level::info, "turn {} {}", 0, now);
      turn.store(now + 1, std::memory_order_release);
    }
  });
  sink->flush();
  const auto lines = messages();
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kTurns + kOthers * kOtherLines));
  EXPECT_EQ(lines_per_thread_in_order(lines, "turn", 1), std::vector<int>{kTurns});
  EXPECT_EQ(lines_per_thread_in_order(lines, "other", kOthers),
            std::vector<int>(kOthers, kOtherLines));
}

// Lines that may wait an hour are written only because the queue fills: every thread that finds
// it full waits, and the writer is woken for it, however small the queue.
TEST_F(QueuedSink, ThreadsMeetingAFullQueueWaitAndLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kLines = 200;
  for (const std::size_t capacity : {1, 2, 3}) {
    auto sink = make({.capacity = capacity, .batch_delay = kNeverByTime});
    run_threads_bounded(kThreads, [&](int t) {
      spdlog::logger logger(fmt::format("thread{}", t), sink);
      logger.set_level(level::trace);
      for (int i = 0; i < kLines; ++i) logger.info("line {} {}", t, i);
    });
    sink->flush();
    const auto lines = messages();
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines)) << capacity;
    EXPECT_EQ(lines_per_thread_in_order(lines, "line", kThreads),
              std::vector<int>(kThreads, kLines))
        << capacity;
    sink.reset();
    std::fclose(out_);
    out_ = nullptr;
  }
}

// Each flush, made while other threads keep logging, finds written every line logged before it.
TEST_F(QueuedSink, AFlushAmidLoggingThreadsWritesEveryLineLoggedBeforeIt) {
  constexpr int kLoggers = 4;
  constexpr int kLines = 1500;
  auto sink = make({.capacity = 64, .batch_delay = kNeverByTime});
  std::vector<std::atomic<int>> logged(kLoggers);
  std::atomic<int> done{0};
  run_threads_bounded(kLoggers + 1, [&](int t) {
    if (t < kLoggers) {
      spdlog::logger logger(fmt::format("thread{}", t), sink);
      logger.set_level(level::trace);
      for (int i = 0; i < kLines; ++i) {
        logger.info("line {} {}", t, i);
        logged[t].store(i + 1, std::memory_order_release);
      }
      done.fetch_add(1, std::memory_order_release);
      return;
    }
    for (bool last = false; !last;) {
      last = done.load(std::memory_order_acquire) == kLoggers;
      std::vector<int> before;
      for (const auto& count : logged) before.push_back(count.load(std::memory_order_acquire));
      sink->flush();
      const auto seen = lines_per_thread_in_order(messages(), "line", kLoggers);
      for (int i = 0; i < kLoggers; ++i) EXPECT_GE(seen[i], before[i]) << "thread " << i;
    }
  });
  EXPECT_EQ(lines_per_thread_in_order(messages(), "line", kLoggers),
            std::vector<int>(kLoggers, kLines));
}

// Each line is logged the moment the one before it is written, as the writer is about to sleep
// with nothing left to do: either the writer still sees it, or it sees the writer asleep and
// wakes it. None waits for a flush.
TEST_F(QueuedSink, ALineLoggedAsTheWriterFallsAsleepIsWrittenWithoutAFlush) {
  constexpr int kLines = 1000;
  auto sink = make({.capacity = 8, .batch_delay = std::chrono::milliseconds(0)});
  spdlog::logger logger("core", sink);
  logger.set_level(level::trace);
  std::ifstream in(path_);
  std::string line;
  std::string part;  // what has come of a line being written
  for (int i = 0; i < kLines; ++i) {
    logger.info("line {}", i);
    // Long enough for the slowest machine to write a line; a line nobody wakes the writer for
    // never comes.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool written = false;
    while (!written && std::chrono::steady_clock::now() < give_up) {
      if (std::getline(in, line) && !in.eof()) {
        line.insert(0, part);
        part.clear();
        written = true;
      } else {
        part += line;
        line.clear();
        in.clear();
        std::this_thread::yield();
      }
    }
    ASSERT_TRUE(written) << "line " << i << " waits to be written";
    EXPECT_EQ(message_of(line), fmt::format("line {}", i));
  }
}

// Messages of every length, long ones among short ones, through a queue so small that each place
// in it holds messages of many lengths one after another.
TEST_F(QueuedSink, MessagesOfEveryLengthAreWrittenWhole) {
  const std::size_t lengths[] = {0,   1,   120,  191,     192, 193,    195, 196,
                                 197, 300, 5000, 200'000, 7,   70'000, 2,   4096};
  auto sink = make({.capacity = 3, .batch_delay = std::chrono::milliseconds(1)});
  spdlog::logger logger("core", sink);
  logger.set_level(level::trace);
  std::vector<std::string> expected;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t n = 0; n < std::size(lengths); ++n) {
      std::string message = fmt::format("{}:{}:", round, n);
      message.append(lengths[n], static_cast<char>('a' + (n + round) % 26));
      logger.info("{}", message);
      expected.push_back(std::move(message));
    }
  }
  sink->flush();
  EXPECT_EQ(messages(), expected);
}

// The directory a death test's child (the test run afresh, alone) shares with its parent: the
// parent's own, which reaches the child through `variable`.
std::string dir_shared_with_child(const char* variable,
                                  std::optional<test_support::TempDir>& own_dir,
                                  test_env::EnvScope& env) {
  std::string dir;
  if (const char* inherited = std::getenv(variable)) {
    dir = inherited;
  } else {
    dir = own_dir.emplace().path().string();
  }
  env.put(variable, dir);
  return dir;
}

// Threads keep logging while the process's sink stops: what they queued before is written, what
// they log after is written directly, and no line is lost or out of its place.
TEST(StopLogging, LinesLoggedWhileTheWriterStopsKeepTheirOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kDirVariable = "HALVEX_STOP_TEST_DIR";
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::optional<test_support::TempDir> own_dir;
  test_env::EnvScope env;
  const std::string dir = dir_shared_with_child(kDirVariable, own_dir, env);
  const std::string path = dir + "/stop.log";
  EXPECT_EXIT(
      {
        std::FILE* out = std::fopen(path.c_str(), "w");
        auto sink = make_log_sink(*parse_filter_strict("trace"), false, out,
                                  {.capacity = 8, .batch_delay = std::chrono::milliseconds(1)});
        drain_at_process_end(sink);
        std::atomic<int> started{0};
        run_threads_bounded(kThreads + 1, [&](int t) {
          if (t == kThreads) {
            while (started.load(std::memory_order_acquire) < kThreads * 50) {
              std::this_thread::yield();
            }
            stop_logging();
            return;
          }
          spdlog::logger logger(fmt::format("thread{}", t), sink);
          logger.set_level(level::trace);
          for (int i = 0; i < kLines; ++i) {
            logger.info("line {} {}", t, i);
            started.fetch_add(1, std::memory_order_release);
          }
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<std::string> lines;
  for (const auto& line : file_lines(path)) lines.push_back(message_of(line));
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(lines_per_thread_in_order(lines, "line", kThreads), std::vector<int>(kThreads, kLines));
}

TEST(LogSink, AFailedWriteIsNotedAndLoggingGoesOn) {
  // A stream open for reading only: every write to it fails.
  std::FILE* out = std::fopen("/dev/null", "r");
  ASSERT_NE(out, nullptr);
  auto filter = parse_filter_strict("trace");
  auto sink = make_log_sink(*filter, false, out);
  spdlog::logger logger("core", sink);
  logger.set_level(level::trace);
  ::testing::internal::CaptureStderr();
  logger.info("lost");
  logger.error("lost too");
  sink->flush();
  logger.info("lost as well");
  sink->flush();
  const std::string noted = ::testing::internal::GetCapturedStderr();
  sink.reset();
  std::fclose(out);
  const std::string note = "halvex: a log line could not be written: Bad file descriptor\n";
  EXPECT_EQ(noted, note + note + note);
}

struct EndCase {
  std::string name;
  std::function<void()> end;
  std::function<bool(int)> ended;
};

// The process ends while info lines wait to be gathered: whichever way it ends, they are written
// first.
TEST(DrainAtProcessEnd, WritesQueuedLinesHoweverTheProcessEnds) {
  // Each child is this test run afresh, alone: a child forked from a process whose other tests
  // left thread pools running hangs in std::exit, whose static destructors wait for threads that
  // were not forked with it. The parent's directory reaches the child through the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kDirVariable = "HALVEX_DRAIN_TEST_DIR";
  std::optional<test_support::TempDir> own_dir;
  test_env::EnvScope env;
  const std::string dir = dir_shared_with_child(kDirVariable, own_dir, env);
  const std::vector<EndCase> cases = {
      {"SIGTERM", [] { std::raise(SIGTERM); }, ::testing::KilledBySignal(SIGTERM)},
      {"SIGINT", [] { std::raise(SIGINT); }, ::testing::KilledBySignal(SIGINT)},
      {"std::terminate", [] { std::terminate(); }, ::testing::KilledBySignal(SIGABRT)},
      {"std::abort", [] { std::abort(); }, ::testing::KilledBySignal(SIGABRT)},
      {"std::exit", [] { std::exit(3); }, ::testing::ExitedWithCode(3)},
      {"std::quick_exit", [] { std::quick_exit(4); }, ::testing::ExitedWithCode(4)},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const EndCase& c = cases[n];
    const std::string path = dir + "/" + std::to_string(n) + ".log";
    EXPECT_EXIT(
        {
          std::FILE* out = std::fopen(path.c_str(), "w");
          auto sink = make_log_sink(*parse_filter_strict("trace"), false, out,
                                    {.capacity = 1000, .batch_delay = kNeverByTime});
          drain_at_process_end(sink);
          spdlog::logger logger("core", sink);
          logger.set_level(level::trace);
          for (int i = 0; i < 200; ++i) logger.info("line {}", i);
          c.end();
        },
        c.ended, "")
        << c.name;
    const auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), 200u) << c.name;
    EXPECT_EQ(message_of(lines.front()), "line 0") << c.name;
    EXPECT_EQ(message_of(lines.back()), "line 199") << c.name;
  }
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
