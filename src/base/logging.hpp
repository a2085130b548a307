#pragma once

#include "base/text_mask.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvex::base {

// The logger of one module, named after its module path ("core::ipc", "types::system_paths"):
// the one registered under that name, else a new one on the default logger's sinks and level,
// registered so that later calls and the process's log filter find it. Each thread remembers the
// loggers it has asked for, so a repeated call takes neither the registry's lock nor an
// allocation; replace_module_logger and drop_module_logger make every thread ask again.
std::shared_ptr<spdlog::logger> module_logger(std::string_view name);

// Registers `logger` under its name in place of any logger of that name: module_logger returns it
// from now on, on every thread (a test captures a module's lines this way).
void replace_module_logger(std::shared_ptr<spdlog::logger> logger);

// Removes the logger of `name` from the registry; the next module_logger call makes a new one.
void drop_module_logger(std::string_view name);

// Waits until every log line queued so far has been written. Output that must come after the
// lines logged before it (a report on standard output) calls this first.
void flush_log_lines();

// What becomes of the line feeds of a message in its log line.
enum class LineBreaks {
  kEscaped,  // shown as \n, like every other control character: the message stays one line
  kKept,     // kept, for a message whose every line feed the program wrote itself
};

// Appends `text` as a log line shows it. A message holds whatever a client or a peer sent, so no
// part of it may start a line of its own or steer the terminal: control characters (below 0x20,
// DEL and U+0080 to U+009F) are written as \n, \r, \t, \0 or \u{..} (hexadecimal), and bytes
// that are not UTF-8 as \xNN. Printable text, other scripts and emoji included, stays as it is.
void append_log_text(std::string& out, std::string_view text,
                     LineBreaks line_breaks = LineBreaks::kEscaped);

// The mark on a message logged through log_lines.
const char* kept_line_breaks_mark();

// Logs a message whose line feeds the program wrote itself, such as a pretty JSON rendering
// after its heading, with its line feeds kept (every other control character is still escaped).
// Text of a client's or a peer's never comes this way unless a rendering that escapes control
// characters itself (JSON) holds it: its line feeds would start lines that read like our own.
template <class... Args>
void log_lines(spdlog::logger& logger, spdlog::level::level_enum level,
               fmt::format_string<Args...> format, Args&&... args) {
  if (!logger.should_log(level)) return;
  const std::string message = fmt::format(format, std::forward<Args>(args)...);
  // The mark rides in the message's source location, which no client can set; line 0 keeps it
  // out of any pattern that shows locations.
  logger.log(spdlog::source_loc{kept_line_breaks_mark(), 0, nullptr}, level,
             spdlog::string_view_t(message.data(), message.size()));
}

// kKept for a message that came through log_lines, kEscaped for every other.
LineBreaks line_breaks_of(const spdlog::details::log_msg& message);

// While a hold lives, no log line shows any of its texts: the sink writes each occurrence as
// "***" (masked_log_message). Whoever hands a secret to something that may say it again (a peer
// that echoes a request, a server of our own that logs what it is asked) holds it for as long
// as that lasts. Holds may overlap; a text stays masked while any hold of it lives.
class LogMaskHold {
 public:
  explicit LogMaskHold(TextMask mask);
  ~LogMaskHold();
  LogMaskHold(const LogMaskHold&) = delete;
  LogMaskHold& operator=(const LogMaskHold&) = delete;

 private:
  TextMask mask_;
};

// `message` with every text a live hold masks written as "***"; none when no hold is live or
// none of its texts occurs (then the message is written as it is).
std::optional<std::string> masked_log_message(std::string_view message);

}  // namespace halvex::base
