#pragma once

// A log line whose format is compiled into the program, for the few lines a routed call writes
// every time. The logger's own formatting reads its format anew for every line, which costs a
// routed call more than the rest of writing its lines; a compiled format is a run of plain
// appends. The line's text is exactly the one the logger's formatting gives:
//
//   base::log_compiled(*log, spdlog::level::info, FMT_COMPILE("🔍 Discovering: {}"), name);

#include <spdlog/logger.h>

#include <fmt/compile.h>
#include <fmt/format.h>

#include <iterator>

namespace halvex::base {

// A line with no fields is not formatted at all (the logger writes such a text as it stands, its
// braces too), and is written without this.
template <class Format, class... Args>
void log_compiled(spdlog::logger& logger, spdlog::level::level_enum level, const Format& format,
                  const Args&... args) {
  static_assert(sizeof...(Args) > 0, "a line with no fields needs no format");
  if (!logger.should_log(level) && !logger.should_backtrace()) return;
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), format, args...);
  logger.log(level, spdlog::string_view_t(text.data(), text.size()));
}

}  // namespace halvex::base
