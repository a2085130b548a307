#pragma once

// The debug form of a value: what a log line shows when it prints the value for diagnosis.
// An enumeration variant shows as its bare name, as its name with its unnamed fields in
// parentheses, or as its name with its named fields in braces:
//
//   Timeout    Parse("bad \"x\"")    InsufficientSpace { required: 10, available: 4 }
//
// The pretty form puts each field on a line of its own, indented by four spaces and followed by a
// comma. A type gets its debug text by building a DebugForm from its fields, for example
//
//   DebugForm::named("InsufficientSpace", {{"required", required}, {"available", available}})
//
// and nests in other debug forms when it offers `DebugForm debug_form() const`.

#include "base/utc_time.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace halvex::base {

class ErrorChain;
struct DebugField;

class DebugForm {
 public:
  // A value already written as text (a number, a quoted string, a duration).
  static DebugForm leaf(std::string text);
  // A variant without fields: its bare name.
  static DebugForm unit(std::string_view name);
  // A variant with unnamed fields: Name(a, b). Each field is anything debug_value accepts.
  template <class... Fields>
  static DebugForm tuple(std::string_view name, const Fields&... fields);
  // A variant with named fields: Name { a: 1, b: 2 }.
  static DebugForm named(std::string_view name, std::initializer_list<DebugField> fields);
  static DebugForm named(std::string_view name, std::vector<DebugField> fields);

  // The one-line form.
  std::string text() const;
  // The alternate form: one field per line, four spaces deeper per level of nesting.
  std::string pretty() const;

  void write(std::string& out, bool pretty, std::size_t indent = 0) const;

 private:
  enum class Shape { kLeaf, kTuple, kNamed };
  DebugForm(Shape shape, std::string head) : shape_(shape), head_(std::move(head)) {}

  Shape shape_;
  std::string head_;                // the leaf text or the variant name
  std::vector<std::string> names_;  // field names of the named shape
  std::vector<DebugForm> fields_;
};

// The debug text of field values.
// Texts and paths show quoted, with \\ \" \n \r \t \0 and \u{..} for other control characters;
// bytes that are not UTF-8 show as \xNN.
std::string debug_quoted(std::string_view text);
// The same text appended to `out`.
void append_debug_quoted(std::string& out, std::string_view text);
// Durations show with their unit, as 5s, 1.5s, 250ms, 12.5µs or 7ns.
std::string debug_duration(std::chrono::nanoseconds duration);

inline DebugForm debug_value(const DebugForm& form) { return form; }
inline DebugForm debug_value(std::string_view text) { return DebugForm::leaf(debug_quoted(text)); }
inline DebugForm debug_value(const std::string& text) {
  return debug_value(std::string_view(text));
}
inline DebugForm debug_value(const char* text) { return debug_value(std::string_view(text)); }
inline DebugForm debug_value(const std::filesystem::path& path) {
  return debug_value(std::string_view(path.native()));
}

template <class T>
requires std::integral<T> DebugForm debug_value(T number) {
  if constexpr (std::is_same_v<T, bool>) {
    return DebugForm::leaf(number ? "true" : "false");
  } else {
    return DebugForm::leaf(std::to_string(number));
  }
}

template <class Rep, class Period>
DebugForm debug_value(std::chrono::duration<Rep, Period> duration) {
  return DebugForm::leaf(
      debug_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(duration)));
}

// A UTC date and time in ISO 8601 form followed by "Z", as 2024-05-01T12:00:00.250Z.
DebugForm debug_value(UtcTime time);

// An operating-system or library error: Error { category: "system", code: 2, message: "..." }.
DebugForm debug_value(const boost::system::error_code& error);

// A top-level error shows its whole chain of messages as one quoted text.
DebugForm debug_value(const ErrorChain& error);

template <class T>
DebugForm debug_value(const std::optional<T>& value);

// Any type that builds its own debug form nests with it.
template <class T>
requires requires(const T& value) {
  { value.debug_form() } -> std::same_as<DebugForm>;
}
DebugForm debug_value(const T& value) { return value.debug_form(); }

template <class T>
DebugForm debug_value(const std::optional<T>& value) {
  return value ? DebugForm::tuple("Some", *value) : DebugForm::unit("None");
}

// One named field: its name and anything debug_value accepts.
struct DebugField {
  template <class T>
  DebugField(std::string_view field_name, const T& field_value)
      : name(field_name), value(debug_value(field_value)) {}

  std::string name;
  DebugForm value;
};

template <class... Fields>
DebugForm DebugForm::tuple(std::string_view name, const Fields&... fields) {
  DebugForm form(Shape::kTuple, std::string(name));
  form.fields_.reserve(sizeof...(Fields));
  (form.fields_.push_back(debug_value(fields)), ...);
  return form;
}

}  // namespace halvex::base
