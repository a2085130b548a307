#pragma once

// The process-wide log set-up: which messages are shown (a filter of directives over the module
// paths that loggers are named after), where they go (standard output) and what a line looks like.
//
// A filter text is a comma-separated list of directives. A directive is a level alone, which
// applies to every module, or a module path optionally followed by "=" and a level
// ("core::ipc=debug"), which also selects the modules beneath it ("core::ipc::listener"),
// optionally narrowed to a span in square brackets. Levels are off, error,
// warn, info, debug and trace in any letter case, or the digits 0 (off) to 5 (trace). A target
// without a level shows everything from it; "*" stands for every module, as SPDLOG_LEVEL writes it.
// A message is shown when the most specific directive matching its module allows its level; a
// message that no directive matches is not shown.

#include "base/logging.hpp"

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::cli {

// One directive of a filter.
struct FilterDirective {
  // The module it selects, with the modules beneath it; none selects every module.
  std::optional<std::string> target;
  // The span it is narrowed to (the bracketed text without its brackets). halvex emits no spans,
  // so such a directive is accepted but never matches a message.
  std::optional<std::string> span;
  // The most verbose level shown; spdlog::level::off shows nothing.
  spdlog::level::level_enum level = spdlog::level::trace;

  friend bool operator==(const FilterDirective&, const FilterDirective&) = default;
};

// Reads one directive; the error is a short description of what is wrong with it.
boost::system::result<FilterDirective, std::string> parse_directive(std::string_view piece);

class LogFilter {
 public:
  // No directive: nothing is shown.
  LogFilter() = default;
  explicit LogFilter(std::vector<FilterDirective> directives);

  // The most verbose level shown for messages of `target`; off when no directive matches.
  spdlog::level::level_enum level_for(std::string_view target) const;
  bool enabled(std::string_view target, spdlog::level::level_enum level) const;
  // The most verbose level any message can be shown at; off when none can.
  spdlog::level::level_enum max_level() const;

  const std::vector<FilterDirective>& directives() const { return directives_; }

 private:
  std::vector<FilterDirective> directives_;
};

// The whole text or nothing: every non-empty piece must be a directive. An empty text (or one of
// commas only) is a filter without directives.
std::optional<LogFilter> parse_filter_strict(std::string_view text);

// A filter read leniently: pieces that are not directives are skipped, each reported by one line
// "ignoring `piece`: why". When nothing usable remains the filter shows errors only.
struct LenientFilter {
  LogFilter filter;
  std::vector<std::string> ignored;
};
LenientFilter parse_filter_lenient(std::string_view text);

// The filter a process runs with: `env_filter` (the SPDLOG_LEVEL value) when it is present and
// every piece of it is a directive; else "debug" when `verbose`, else `log_level`, read leniently.
LenientFilter choose_filter(const std::optional<std::string>& env_filter,
                            std::string_view log_level, bool verbose);

// Colour is on unless NO_COLOR holds a non-empty value.
bool colour_from_env();

// One log line, ending in a line feed: UTC time with microseconds, the level five wide, the
// message with its control characters escaped (base::append_log_text; line feeds kept only when
// `line_breaks` says so). With colour the time is dimmed and the level coloured.
std::string format_log_line(std::chrono::system_clock::time_point time,
                            spdlog::level::level_enum level, std::string_view message, bool colour,
                            base::LineBreaks line_breaks = base::LineBreaks::kEscaped);

// How a log sink queues its lines.
struct LogSinkOptions {
  // The most lines queued and not yet written. A caller that finds the queue full waits for
  // room: no line is ever dropped.
  std::size_t capacity = 4096;
  // How long an info, debug or trace line may wait to be written together with the lines that
  // follow it.
  std::chrono::milliseconds batch_delay{5};
  // How long a warn or error line may wait: it is written promptly, with every line queued
  // before it, but a process that warns on every call still writes many of them at once.
  std::chrono::milliseconds prompt_delay{1};
};

// The sink every logger writes through: applies `filter` to each message by its logger's name on
// the logging thread and queues the message; the sink's writer thread makes the lines and writes
// them to `out` (standard output in the program) in batches, whole and in the order they were
// queued. flush() returns once every line queued before it has been written. Destroying the
// sink writes what is queued and stops the writer.
std::shared_ptr<spdlog::sinks::sink> make_log_sink(LogFilter filter, bool colour, std::FILE* out,
                                                   LogSinkOptions options = {});

// Makes sure that what `sink` (one made by make_log_sink) has queued is written before the
// process ends: at exit and quick_exit, on std::terminate, and on SIGHUP, SIGINT, SIGQUIT,
// SIGTERM and SIGABRT where their default action is in place (the signal then ends the process
// as it would have). The sink is kept for the rest of the process. init_logging does this for
// the process's sink.
void drain_at_process_end(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Writes everything the process's sink has queued and stops its writer thread; lines logged
// later are written directly. The program calls this when it ends normally.
void stop_logging();

// Installs the process-wide logging once, from the parsed --log-level text and --verbose switch.
// Pieces of the chosen filter that are not directives are reported on standard error. Later
// calls change nothing.
void init_logging(std::string_view log_level, bool verbose);

}  // namespace halvex::cli
