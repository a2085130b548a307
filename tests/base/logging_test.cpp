/*
 * Covers finding a module's logger by name, writing a line through a compiled format, and escaping
 * text before it goes into a line. Some logger tests use a second thread, since a thread remembers
 * loggers it has found and must still notice a change made by another. spdlog's registry is shared
 * by the whole process, so the tests look up names of their own and drop them when done. The
 * compiled writer is checked against spdlog's own formatting, and the escaping against tables of
 * expected text.
 */
#include "base/logging.hpp"

#include "base/log_compiled.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvex::base {
namespace {

std::shared_ptr<spdlog::logger> module_logger_on_another_thread(std::string_view name) {
  std::shared_ptr<spdlog::logger> found;
  // A new thread has remembered no logger yet, so it has to find this one afresh. After join the
  // thread has finished writing found, which can then be read without a lock.
  std::thread([&] { found = module_logger(name); }).join();
  return found;
}

TEST(ModuleLogger, IsTheRegisteredLoggerOnEveryCall) {
  // Built at run time: the name is found by its text, not by where the text lives.
  const std::string name = std::string("base::logging_test::") + "same";
  const auto first = module_logger(name);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name(), name);
  EXPECT_EQ(spdlog::get(name), first);
  EXPECT_EQ(module_logger("base::logging_test::same"), first);
  EXPECT_EQ(module_logger_on_another_thread(name), first);
  EXPECT_NE(module_logger("base::logging_test::other"), first);
  // Another name in the same place, as a reused buffer holds it, is another logger.
  std::string reused = name;
  const char* const place = reused.data();
  EXPECT_EQ(module_logger(reused), first);
  // Replacing the last four characters, "same" by "next", keeps the length, so the string need not
  // move; the check of data() confirms it. A memory keyed on address and length would return the
  // old logger here.
  reused.replace(reused.size() - 4, 4, "next");
  ASSERT_EQ(reused.data(), place);
  EXPECT_EQ(module_logger(reused)->name(), "base::logging_test::next");
  EXPECT_EQ(module_logger(name), first);
  drop_module_logger(name);
  drop_module_logger(reused);
}

TEST(ModuleLogger, ManyNamesAskedInTurnEachFindTheirOwn) {
  // More names than a thread remembers at once, asked for in turn and again: each answer is the
  // logger of its own name, whichever names were remembered or pushed out meanwhile.
  std::vector<std::string> names;
  for (int i = 0; i < 150; ++i) names.push_back("base::logging_test::many" + std::to_string(i));
  // Going forward and then backward asks for the latest names first on the way back, so the
  // lookups meet names used a moment ago as well as long ago. Later rounds repeat this with
  // loggers that already exist.
  for (int round = 0; round < 3; ++round) {
    for (const auto& name : names) EXPECT_EQ(module_logger(name)->name(), name);
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      EXPECT_EQ(module_logger(*it)->name(), *it);
    }
  }
  for (const auto& name : names) drop_module_logger(name);
}

TEST(ModuleLogger, FollowsReplacementsAndDropsOnEveryThread) {
  const std::string name = "base::logging_test::replaced";
  const auto original = module_logger(name);
  // Another thread that keeps asking, as an event loop does, and so remembers the logger.
  std::shared_ptr<spdlog::logger> seen_before;
  std::shared_ptr<spdlog::logger> seen_after;
  std::mutex step;
  std::condition_variable changed;
  int phase = 0;
  std::thread asker([&] {
    seen_before = module_logger(name);
    std::unique_lock lock(step);
    // phase passes between the threads under the mutex: 1 says the asker has made its first
    // lookup, 2 that the logger has been replaced. The waits test phase itself, so a notification
    // sent before a wait began is not lost.
    phase = 1;
    changed.notify_all();
    changed.wait(lock, [&] { return phase == 2; });
    seen_after = module_logger(name);
  });
  {
    std::unique_lock lock(step);
    changed.wait(lock, [&] { return phase == 1; });
  }
  const auto replacement = std::make_shared<spdlog::logger>(name);
  replace_module_logger(replacement);
  {
    const std::lock_guard lock(step);
    phase = 2;
  }
  changed.notify_all();
  asker.join();

  // Both results are read only after join, so they need no lock. The asker had already found the
  // original, yet its next call gave the replacement.
  EXPECT_EQ(seen_before, original);
  EXPECT_EQ(seen_after, replacement);
  EXPECT_EQ(module_logger(name), replacement);

  drop_module_logger(name);
  EXPECT_EQ(spdlog::get(name), nullptr);
  const auto fresh = module_logger(name);
  // The original and the replacement are still held here, so their addresses cannot have been
  // reused and a different pointer proves a new logger.
  EXPECT_NE(fresh, replacement);
  EXPECT_NE(fresh, original);
  EXPECT_EQ(spdlog::get(name), fresh);
  drop_module_logger(name);
}

TEST(ModuleLogger, AHandedOutLoggerOutlivesItsThreadAndItsRegistration) {
  const std::string name = "base::logging_test::outlives";
  // Declared before the sink and the kept logger, so that it is destroyed after them: the sink
  // holds only a reference to the stream.
  std::ostringstream lines_written;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_written);
  replace_module_logger(std::make_shared<spdlog::logger>(name, sink));
  // The thread that remembered it ends, and the registry lets it go: the copy still holds it.
  const auto kept = module_logger_on_another_thread(name);
  drop_module_logger(name);
  ASSERT_NE(kept, nullptr);
  kept->info("still here");
  EXPECT_NE(lines_written.str().find("still here"), std::string::npos);
}

TEST(LogCompiled, WritesTheLineTheLoggersOwnFormattingWrites) {
  std::ostringstream lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(lines);
  // Level and message only: a time in the pattern could make the two runs differ.
  sink->set_pattern("%l %v");
  spdlog::logger logger("base::logging_test::compiled", sink);
  logger.set_level(spdlog::level::info);
  const std::string capability = "crypto.sign";
  const std::string_view provider = "ferrox";
  const std::string_view fields = R"( m="x")";

  log_compiled(logger, spdlog::level::info, FMT_COMPILE("📡 {} → {} (kavrel={}, n={})"), capability,
               provider, true, -42);
  log_compiled(logger, spdlog::level::warn, FMT_COMPILE("gate{}"), fields);
  log_compiled(logger, spdlog::level::info, FMT_COMPILE("braces — {{{}}}"), capability);
  log_compiled(logger, spdlog::level::debug, FMT_COMPILE("hidden {}"), 1);
  const std::string compiled = lines.str();

  lines.str("");
  logger.info("📡 {} → {} (kavrel={}, n={})", capability, provider, true, -42);
  logger.warn("gate{}", fields);
  logger.info("braces — {{{}}}", capability);
  logger.debug("hidden {}", 1);
  // The first comparison shows that both runs agree, and the literal text catches a mistake common
  // to both. The debug line appears in neither, being below the info level.
  EXPECT_EQ(compiled, lines.str());
  EXPECT_EQ(compiled,
            "info 📡 crypto.sign → ferrox (kavrel=true, n=-42)\nwarning gate m=\"x\"\n"
            "info braces — {crypto.sign}\n");
}

struct LogTextCase {
  std::string_view name;
  std::string text;
  std::string shown;
};

std::string shown_in_log(std::string_view text, LineBreaks line_breaks = LineBreaks::kEscaped) {
  std::string out = "> ";
  append_log_text(out, text, line_breaks);
  return out;
}

TEST(LogText, EscapesWhatCouldStartALineOrSteerTheTerminal) {
  using namespace std::string_literals;
  const std::vector<LogTextCase> cases = {
      {"plain", "vantle ferrox (socket: /run/f.sock) 42%",
       "vantle ferrox (socket: /run/f.sock) 42%"},
      {"forged line", "evil\n2026-12-19T00:00:00.000000Z  INFO ✅ forged line",
       "evil\\n2026-12-19T00:00:00.000000Z  INFO ✅ forged line"},
      {"carriage return", "a\r\nb", "a\\r\\nb"},
      {"tab", "a\tb", "a\\tb"},
      {"nul", "a\0b"s, "a\\0b"},
      {"escape", "\x1b[31mred", "\\u{1b}[31mred"},
      {"other C0", "\x01\x1f", "\\u{1}\\u{1f}"},
      {"delete", "a\x7f", "a\\u{7f}"},
      {"C1 next line", "a\u0085b", "a\\u{85}b"},
      {"C1 last", "\u009f", "\\u{9f}"},
      {"after C1", "\u00a0\u00ff", "\u00a0\u00ff"},
      {"multi-byte UTF-8", "✅ café 日本 🚀 ∅", "✅ café 日本 🚀 ∅"},
      {"backslash", "C:\\halvex \\n", "C:\\halvex \\n"},
      {"lone byte", "a\xff\x62", "a\\xFFb"},
      {"cut sequence", "a\xe2\x9c", "a\\xE2\\x9C"},
      {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
      {"kept characters around what needs care", "→\x1b→\x7f✅\xff🚀\u0085é",
       "→\\u{1b}→\\u{7f}✅\\xFF🚀\\u{85}é"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_in_log(c.text), "> " + c.shown) << c.name;
  }
}

// What needs care is found wherever it stands in a long message, however the plain text
// around it falls.
TEST(LogText, FindsWhatNeedsCareAnywhereInALongMessage) {
  const std::string filler = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  const std::vector<LogTextCase> specials = {
      {"line feed", "\n", "\\n"},
      {"escape", "\x1b", "\\u{1b}"},
      {"delete", "\x7f", "\\u{7f}"},
      {"UTF-8", "é", "é"},
      {"lone byte", "\xff", "\\xFF"},
      {"space and tilde", " ~", " ~"},
      {"emoji", "🚀", "🚀"},
      {"C1", "\u0085", "\\u{85}"},
      {"arrow, line feed", "→\n", "→\\n"},
  };
  for (const auto& special : specials) {
    // The filler has 40 characters, so the special text is tried at 41 places, from before the
    // first to after the last. Code that scans in blocks thus meets it at many offsets.
    for (std::size_t at = 0; at <= filler.size(); ++at) {
      const std::string text = filler.substr(0, at) + special.text + filler.substr(at);
      EXPECT_EQ(shown_in_log(text), "> " + filler.substr(0, at) + special.shown + filler.substr(at))
          << special.name << " at " << at;
    }
  }
}

TEST(LogText, KeepsOnlyLineFeedsWhenAskedTo) {
  EXPECT_EQ(shown_in_log("params: {\n  \"a\": 1\n}", LineBreaks::kKept),
            "> params: {\n  \"a\": 1\n}");
  EXPECT_EQ(shown_in_log("a\r\n\x1b\u0085", LineBreaks::kKept), "> a\\r\n\\u{1b}\\u{85}");
}

}  // namespace
}  // namespace halvex::base
