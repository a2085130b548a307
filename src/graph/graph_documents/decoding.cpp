/*
 * Builds the errors that the document readers return and reads the basic kinds of value: text,
 * flags, numbers, lists and maps. A reader tests the kind of the node it is given and either
 * returns the value or creates an error located at that node with an empty key path. Each
 * enclosing level then passes the error through `in_field`, which grows the path outwards. There
 * is no shared state, and reading a list or map stops at its first bad entry.
 */
#include "graph/graph_documents/decoding.hpp"

#include "base/toml_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>
#include <utility>

namespace halvex::graph_documents {

// Keys are joined as they stand, list indexes included, so the second dependency of the first node
// could read "graph.nodes.0.depends_on.1".
std::string DecodeError::path_text() const { return fmt::format("{}", fmt::join(key_path, ".")); }

std::string DecodeError::describe() const {
  std::string text = message;
  if (!key_path.empty()) text.append(fmt::format(" for key `{}`", path_text()));
  if (position) text.append(fmt::format(" at line {} column {}", position->line, position->column));
  return text;
}

// Boost.System finds this overload by argument-dependent lookup, so it has to stay in the
// namespace of DecodeError. The source location is dropped; the thrown text carries only the
// document's position.
void throw_exception_from_error(const DecodeError& error, const boost::source_location&) {
  throw std::runtime_error(error.describe());
}

namespace {

std::optional<toml::source_position> position_of(const toml::node& node) {
  const auto& begin = node.source().begin;
  if (begin.line == 0) return std::nullopt;
  return begin;
}

}  // namespace

DecodeError error_at(const toml::node& node, std::string message) {
  return DecodeError{std::move(message), {}, position_of(node)};
}

DecodeError invalid_type(const toml::node& found, std::string_view expected) {
  return error_at(found, fmt::format("invalid type: {}, expected {}",
                                     base::describe_toml_value(found), expected));
}

DecodeError invalid_value(const toml::node& found, std::int64_t value, std::string_view expected) {
  return error_at(found, fmt::format("invalid value: integer `{}`, expected {}", value, expected));
}

DecodeError missing_field(const toml::node& table, std::string_view name) {
  return error_at(table, fmt::format("missing field `{}`", name));
}

DecodeError unknown_variant(const toml::node& found, std::string_view word,
                            std::span<const std::string_view> accepted) {
  std::string list;
  for (auto accepted_word : accepted) {
    if (!list.empty()) list.append(", ");
    list.append(fmt::format("`{}`", accepted_word));
  }
  return error_at(found, fmt::format("unknown variant `{}`, expected one of {}", word, list));
}

DecodeError in_field(std::string_view key, const toml::node& value, DecodeError error) {
  // The error travels from the innermost value outwards, so each key goes to the front: "1"
  // becomes "depends_on", "1".
  error.key_path.insert(error.key_path.begin(), std::string(key));
  // A position set deeper down is the more exact one and is kept.
  if (!error.position) error.position = position_of(value);
  return error;
}

Decoding<std::string> read_text(const toml::node& node) {
  if (const auto* text = node.as_string()) return std::string(text->get());
  return invalid_type(node, "a string");
}

Decoding<bool> read_bool(const toml::node& node) {
  if (const auto* flag = node.as_boolean()) return flag->get();
  return invalid_type(node, "a boolean");
}

Decoding<double> read_number(const toml::node& node) {
  if (const auto* number = node.as_floating_point()) return number->get();
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (const auto* number = node.as_integer()) return static_cast<double>(number->get());
  return invalid_type(node, "f64");
}

Decoding<std::int64_t> read_integer(const toml::node& node, std::int64_t min, std::int64_t max,
                                    std::string_view expected) {
  // A float is refused even when it is whole, so 3.0 is a type error here, while 3000000000 for an
  // "i32" gets past this test and fails the range test below.
  const auto* number = node.as_integer();
  if (number == nullptr) return invalid_type(node, expected);
  if (number->get() < min || number->get() > max) {
    return invalid_value(node, number->get(), expected);
  }
  return number->get();
}

Decoding<std::vector<std::string>> read_string_list(const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) return invalid_type(node, "a sequence");
  std::vector<std::string> texts;
  texts.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto text = read_text((*array)[i]);
    // The index counts from 0, and the texts read so far are discarded with the failure.
    if (!text) return in_field(std::to_string(i), (*array)[i], std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

Decoding<std::unordered_map<std::string, std::string>> read_string_map(const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) return invalid_type(node, "a map");
  std::unordered_map<std::string, std::string> texts;
  texts.reserve(table->size());
  for (const auto& [key, value] : *table) {
    auto text = read_text(value);
    if (!text) return in_field(key.str(), value, std::move(text.error()));
    texts.emplace(std::string(key.str()), std::move(*text));
  }
  return texts;
}

DecodeError duplicate_field(std::string_view key, const toml::node& value) {
  // The key is already put in the path here, so callers return this error directly; another
  // `in_field` with the same key would name it twice.
  return in_field(key, value, error_at(value, fmt::format("duplicate field `{}`", key)));
}

}  // namespace halvex::graph_documents
