#pragma once

// The shared plumbing of the graph document readers: the error every reader returns, carrying
// its message, the key path from the document's top and the position of the offending value,
// and the field readers that every record applies to its keys.
//
// A reader of one value creates its error at that value (message and position); each record
// reader that called it puts the field's key in front of the path on the way out (`in_field`),
// so the error that leaves the document reader names the whole path, outermost key first.

#include "graph/graph_documents/enumerations.hpp"

#include <boost/system/result.hpp>

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvex::graph_documents {

struct DecodeError {
  // Not an aggregate, so that a Decoding<std::string> never takes a text for an error.
  DecodeError() = default;
  DecodeError(std::string message, std::vector<std::string> key_path,
              std::optional<toml::source_position> position)
      : message(std::move(message)), key_path(std::move(key_path)), position(position) {}

  std::string message;
  // Outermost key first; empty for an error at the value the reader was handed.
  std::vector<std::string> key_path;
  // 1-based line and column of the offending value; none for a value built in memory.
  std::optional<toml::source_position> position;

  // "graph.tick.target_hz"; empty without a path.
  std::string path_text() const;
  // The message, then " for key `<path>`" and " at line L column C" where known.
  std::string describe() const;
};

// Lets result<T, DecodeError>::value() report the described error when a caller insists on a
// value that is not there.
[[noreturn]] void throw_exception_from_error(const DecodeError& error,
                                             const boost::source_location& location);

template <class T>
using Decoding = boost::system::result<T, DecodeError>;

// The error of a value, located at the value.
DecodeError error_at(const toml::node& node, std::string message);
// "invalid type: <what was found>, expected <expected>".
DecodeError invalid_type(const toml::node& found, std::string_view expected);
// "invalid value: <the integer>, expected <expected>".
DecodeError invalid_value(const toml::node& found, std::int64_t value, std::string_view expected);
// "missing field `<name>`", located at the table that lacks it.
DecodeError missing_field(const toml::node& table, std::string_view name);
// "unknown variant `<word>`, expected one of `a`, `b`, ..." with the words in declaration order.
DecodeError unknown_variant(const toml::node& found, std::string_view word,
                            std::span<const std::string_view> accepted);

// A failure inside the field `key` of a record: `key` goes in front of the path, and an error
// that has no position yet takes that of the field's value.
DecodeError in_field(std::string_view key, const toml::node& value, DecodeError error);

// "duplicate field `<key>`", at the value and under its key. A TOML table never repeats a key;
// the readers check anyway, for sources other than the TOML parser.
DecodeError duplicate_field(std::string_view key, const toml::node& value);

// Stores a successful read in `target`; hands back the error of a failed one.
template <class Target, class T>
std::optional<DecodeError> store(Target& target, Decoding<T> read) {
  if (!read) return std::move(read.error());
  target = std::move(*read);
  return std::nullopt;
}

// Field readers. Each takes the field's value and fails with an error located at it.
Decoding<std::string> read_text(const toml::node& node);
Decoding<bool> read_bool(const toml::node& node);
// A float, or an integer converted to the nearest double; any other kind is a type error.
Decoding<double> read_number(const toml::node& node);
// An integer within [min, max]; `expected` names the field's integer kind in errors ("i32").
Decoding<std::int64_t> read_integer(const toml::node& node, std::int64_t min, std::int64_t max,
                                    std::string_view expected);

// An array whose every element is a string, in array order; an element of another kind fails
// with its index as the last key of the path.
Decoding<std::vector<std::string>> read_string_list(const toml::node& node);
// A table whose every value is a string (`env`, `outputs`); a value of another kind fails with
// its key as the last key of the path.
Decoding<std::unordered_map<std::string, std::string>> read_string_map(const toml::node& node);

// An enumeration value: a string holding one of the enumeration's words, matched exactly.
// `type_name` names the enumeration in the type error for a value that is no string.
template <class Enum>
Decoding<Enum> read_word(const toml::node& node, std::string_view type_name,
                         std::optional<Enum> (*from_text)(std::string_view)) {
  const auto* text = node.as_string();
  if (text == nullptr) return invalid_type(node, std::string("enum ").append(type_name));
  if (auto value = from_text(text->get())) return *value;
  return unknown_variant(node, text->get(), words_of(Enum{}));
}

}  // namespace halvex::graph_documents
