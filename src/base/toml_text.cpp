/*
 * Turns a file into checked UTF-8 text, text into a TOML table, and TOML places, keys and values
 * into words for error messages. Reading and parsing are separate steps: the caller hands the text
 * from the first to the second. A TOML syntax error comes back as a result value whether or not
 * the TOML library is built with exceptions.
 */
#include "base/toml_text.hpp"

#include "base/debug_form.hpp"
#include "base/outside_file.hpp"
#include "base/unicode_text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

namespace halvex::base {

boost::system::result<std::string, TextReadError> read_utf8_file(const std::string& path) {
  auto read = read_outside_file(path);
  if (!read) return TextReadError{read.error().io, read.error().reason};
  if (!base::is_valid_utf8(*read)) {
    return TextReadError{{}, "stream did not contain valid UTF-8"};
  }
  return std::move(*read);
}

std::string toml_position(const toml::source_region& region) {
  if (region.begin.line == 0) return {};
  return fmt::format("line {} column {}", region.begin.line, region.begin.column);
}

std::string toml_key_path(std::string_view parent, std::string_view key) {
  // An empty key is not bare, because TOML can write it only as a pair of quotes.
  const bool bare = !key.empty() && key.find_first_not_of(
                                        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789_-") == std::string_view::npos;
  std::string shown = bare ? std::string(key) : debug_quoted(key);
  // The parent goes in unchanged, so it must already be a path in this form: parent a.b with key
  // "c d" gives a.b."c d".
  return parent.empty() ? shown : fmt::format("{}.{}", parent, shown);
}

namespace {

std::string describe(const toml::parse_error& error) {
  const std::string position = toml_position(error.source());
  if (position.empty()) return std::string(error.description());
  return fmt::format("{} at {}", error.description(), position);
}

}  // namespace

boost::system::result<toml::table, TomlError> parse_toml(std::string_view text,
                                                         std::string_view source) {
#if TOML_EXCEPTIONS
  // With exceptions on, toml::parse returns the table itself and throws on bad input; with them
  // off it returns a parse_result, which must be tested before its table is taken.
  try {
    return toml::parse(text, source);
  } catch (const toml::parse_error& error) {
    return TomlError{describe(error)};
  }
#else
  toml::parse_result parsed = toml::parse(text, source);
  if (!parsed) return TomlError{describe(parsed.error())};
  return std::move(parsed).table();
#endif
}

std::string describe_toml_value(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      // value_exact is empty unless the node holds exactly the type asked for. The case label has
      // just settled that type, so the dereference here and in the cases below finds a value.
      return fmt::format("string {}", base::debug_quoted(*node.value_exact<std::string>()));
    case toml::node_type::integer:
      return fmt::format("integer `{}`", *node.value_exact<std::int64_t>());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", *node.value_exact<double>());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", *node.value_exact<bool>() ? "true" : "false");
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      // Dates, times and date-times share this one description.
      return "date-time";
  }
}

}  // namespace halvex::base
