#include "cli/logging_setup.hpp"

#include "host/env_settings.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

namespace halvex::cli {
namespace {

constexpr std::string_view kLevelExpectation =
    "expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number "
    "0-5";

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower_ascii(text[i]) != lower_word[i]) return false;
  }
  return true;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  struct Name {
    std::string_view word;
    std::string_view digit;
    spdlog::level::level_enum level;
  };
  static constexpr Name kNames[] = {
      {"off", "0", spdlog::level::off},     {"error", "1", spdlog::level::err},
      {"warn", "2", spdlog::level::warn},   {"info", "3", spdlog::level::info},
      {"debug", "4", spdlog::level::debug}, {"trace", "5", spdlog::level::trace},
  };
  for (const auto& name : kNames) {
    if (text == name.digit || equals_ignoring_case(text, name.word)) return name.level;
  }
  return std::nullopt;
}

// Module paths are words joined by "::"; hyphens and bytes beyond ASCII (other scripts) may occur.
bool is_target_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || byte >= 0x80;
}

bool is_target(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_target_char(c)) return false;
  }
  return true;
}

// A span selector: an optional span name, then optionally field values in one pair of braces.
bool is_span_selector(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] != '{') {
    if (!is_target_char(text[i]) || text[i] == ':') return false;
    ++i;
  }
  if (i == text.size()) return true;
  const std::string_view fields = text.substr(i);
  return fields.size() >= 2 && fields.back() == '}' &&
         fields.substr(1, fields.size() - 2).find_first_of("{}[]") == std::string_view::npos;
}

// A directive's target selects that module and the modules beneath it: "core::ipc" selects
// "core::ipc::listener" but not "core::ipc_log".
bool within_module(std::string_view name, std::string_view module) {
  if (name.substr(0, module.size()) != module) return false;
  if (name.size() == module.size() || module.ends_with("::")) return true;
  return name.substr(module.size(), 2) == "::";
}

std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    if (end > start) pieces.push_back(text.substr(start, end - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

std::string_view level_label(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "\x1b[35m";  // purple
    case spdlog::level::debug:
      return "\x1b[34m";  // blue
    case spdlog::level::info:
      return "\x1b[32m";  // green
    case spdlog::level::warn:
      return "\x1b[33m";  // yellow
    default:
      return "\x1b[31m";  // red
  }
}

using DirectiveResult = boost::system::result<FilterDirective, std::string>;

DirectiveResult invalid_directive() {
  return DirectiveResult(boost::system::in_place_error, "invalid filter directive");
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Filters each message by its logger's name, then writes it as one whole line so that lines from
// different threads never interleave.
class FilteringLineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FilteringLineSink(LogFilter filter, bool colour, std::FILE* out)
      : filter_(std::move(filter)), colour_(colour), out_(out) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (!filter_.enabled(target, msg.level)) return;
    const std::string line = format_log_line(
        msg.time, msg.level, std::string_view(msg.payload.data(), msg.payload.size()), colour_);
    const bool written =
        std::fwrite(line.data(), 1, line.size(), out_) == line.size() && std::fflush(out_) == 0;
    if (!written) {
      // Logging never stops the program; the lost line is only noted.
      const int error = errno;
      std::fprintf(stderr, "halvex: a log line could not be written: %s\n", std::strerror(error));
      std::clearerr(out_);
    }
  }
  void flush_() override { std::fflush(out_); }
  // Lines have one fixed shape; patterns set on loggers do not apply to them.
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  LogFilter filter_;
  bool colour_;
  std::FILE* out_;
};

}  // namespace

boost::system::result<FilterDirective, std::string> parse_directive(std::string_view piece) {
  if (const auto level = parse_level(piece)) {
    return FilterDirective{std::nullopt, std::nullopt, *level};
  }
  // The span selector may hold "=" itself, so the level is looked for after it.
  std::string_view selector = piece;
  std::optional<std::string_view> level_text;
  const std::size_t open = piece.find('[');
  if (open != std::string_view::npos) {
    const std::size_t close = piece.find(']', open);
    if (close == std::string_view::npos) return invalid_directive();
    selector = piece.substr(0, close + 1);
    const std::string_view rest = piece.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != '=') return invalid_directive();
      level_text = rest.substr(1);
    }
  } else if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
    selector = piece.substr(0, eq);
    level_text = piece.substr(eq + 1);
  }

  FilterDirective directive;
  std::string_view target = selector;
  if (const std::size_t bracket = selector.find('['); bracket != std::string_view::npos) {
    const std::string_view span = selector.substr(bracket + 1, selector.size() - bracket - 2);
    if (!is_span_selector(span)) return invalid_directive();
    directive.span = std::string(span);
    target = selector.substr(0, bracket);
  }
  if (target == "*") {
    // Every module, as SPDLOG_LEVEL spells a global level.
  } else if (!target.empty()) {
    if (!is_target(target)) return invalid_directive();
    directive.target = std::string(target);
  } else if (!directive.span) {
    return invalid_directive();
  }
  if (level_text) {
    const auto level = parse_level(*level_text);
    if (!level) {
      return DirectiveResult(boost::system::in_place_error,
                             fmt::format("invalid level `{}`: {}", *level_text, kLevelExpectation));
    }
    directive.level = *level;
  }
  return directive;
}

LogFilter::LogFilter(std::vector<FilterDirective> directives)
    : directives_(std::move(directives)) {}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  // The longest matching target is the most specific; among equals the later one wins, and a
  // directive for every module is less specific than any target.
  const FilterDirective* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& directive : directives_) {
    if (directive.span) continue;
    std::size_t length = 0;
    if (directive.target) {
      if (!within_module(target, *directive.target)) continue;
      length = directive.target->size() + 1;
    }
    if (best == nullptr || length >= best_length) {
      best = &directive;
      best_length = length;
    }
  }
  return best ? best->level : spdlog::level::off;
}

bool LogFilter::enabled(std::string_view target, spdlog::level::level_enum level) const {
  const auto shown = level_for(target);
  return shown != spdlog::level::off && level != spdlog::level::off && level >= shown;
}

spdlog::level::level_enum LogFilter::max_level() const {
  auto most = spdlog::level::off;
  for (const auto& directive : directives_) {
    if (!directive.span && directive.level < most) most = directive.level;
  }
  return most;
}

std::optional<LogFilter> parse_filter_strict(std::string_view text) {
  std::vector<FilterDirective> directives;
  for (const auto piece : split_pieces(text)) {
    auto directive = parse_directive(piece);
    if (!directive) return std::nullopt;
    directives.push_back(std::move(*directive));
  }
  return LogFilter(std::move(directives));
}

LenientFilter parse_filter_lenient(std::string_view text) {
  LenientFilter out;
  std::vector<FilterDirective> directives;
  for (const auto piece : split_pieces(text)) {
    auto directive = parse_directive(piece);
    if (directive) {
      directives.push_back(std::move(*directive));
    } else {
      out.ignored.push_back(fmt::format("ignoring `{}`: {}", piece, directive.error()));
    }
  }
  if (directives.empty()) {
    directives.push_back(FilterDirective{std::nullopt, std::nullopt, spdlog::level::err});
  }
  out.filter = LogFilter(std::move(directives));
  return out;
}

LenientFilter choose_filter(const std::optional<std::string>& env_filter,
                            std::string_view log_level, bool verbose) {
  if (env_filter) {
    // A variable with any bad piece is dropped as a whole, without a word.
    if (auto filter = parse_filter_strict(*env_filter))
      return LenientFilter{std::move(*filter), {}};
  }
  return parse_filter_lenient(verbose ? std::string_view("debug") : log_level);
}

bool colour_from_env() {
  const auto no_color = host::env_text("NO_COLOR");
  return !no_color || no_color->empty();
}

std::string format_log_line(std::chrono::system_clock::time_point time,
                            spdlog::level::level_enum level, std::string_view message,
                            bool colour) {
  std::string stamp = "<unknown time>";
  const auto since_epoch = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds);
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm parts{};
  if (::gmtime_r(&whole, &parts) != nullptr) {
    stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", parts.tm_year + 1900,
                        parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                        micros.count());
  }
  std::string line;
  line.reserve(stamp.size() + message.size() + 32);
  if (colour) {
    line.append(kDim).append(stamp).append(kReset).append(" ");
    line.append(level_colour(level)).append(level_label(level)).append(kReset).append(" ");
  } else {
    line.append(stamp).append(" ").append(level_label(level)).append(" ");
  }
  line.append(message).append("\n");
  return line;
}

std::shared_ptr<spdlog::sinks::sink> make_log_sink(LogFilter filter, bool colour, std::FILE* out) {
  return std::make_shared<FilteringLineSink>(std::move(filter), colour, out);
}

void init_logging(std::string_view log_level, bool verbose) {
  static std::once_flag installed;
  std::call_once(installed, [&] {
    LenientFilter chosen = choose_filter(host::env_text("SPDLOG_LEVEL"), log_level, verbose);
    for (const auto& line : chosen.ignored) std::fprintf(stderr, "%s\n", line.c_str());

    const LogFilter filter = chosen.filter;
    auto sink = make_log_sink(filter, colour_from_env(), stdout);
    // Loggers are made per module from the default logger (its sinks) and take the registry's
    // level when they are made. That level is the most verbose the filter can show, so a logger
    // skips formatting what nothing would show; the sink then decides per module.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", sink));
    spdlog::set_level(filter.max_level());
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
      logger->sinks().assign(1, sink);
      logger->set_level(filter.level_for(logger->name()));
    });
  });
}

}  // namespace halvex::cli
