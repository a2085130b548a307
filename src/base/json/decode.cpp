/*
 * Turns parsed JSON values into typed fields, or into errors that can later be placed in the
 * source text. A reader first maps a record onto its shape with record_fields, then converts
 * single members through the get_ and read_ helpers. Errors carry a pointer to the offending value
 * or the repeated member, and wrapping keeps both. Once the outermost reader has its error,
 * at_fault_in_json_text turns that into a position. The pointers lead into the parsed tree, which
 * must outlive the fields and any error not yet placed.
 */
#include "base/json/decode.hpp"

#include "base/json/write.hpp"

#include <fmt/format.h>

namespace halvex::json {

std::string describe_unexpected(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return fmt::format("boolean `{}`", value.get_bool());
    case boost::json::kind::int64:
      return fmt::format("integer `{}`", value.get_int64());
    case boost::json::kind::uint64:
      return fmt::format("integer `{}`", value.get_uint64());
    case boost::json::kind::double_: {
      std::string number;
      write_double(number, value.get_double());
      return fmt::format("floating point `{}`", number);
    }
    case boost::json::kind::string: {
      std::string quoted;
      write_string(quoted, value.get_string());
      return "string " + quoted;
    }
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "value";
}

ReadError invalid_type(const boost::json::value& got, std::string_view expected) {
  ReadError error = ReadError::because(
      fmt::format("invalid type: {}, expected {}", describe_unexpected(got), expected));
  // Only the address is kept, since the position is worked out later by finding this very value in
  // the tree.
  error.at = &got;
  return error;
}

ReadError invalid_value(const boost::json::value& got, std::string_view expected) {
  ReadError error = ReadError::because(
      fmt::format("invalid value: {}, expected {}", describe_unexpected(got), expected));
  error.at = &got;
  return error;
}

// The caller must have checked that the value is an object, because get_object() does not report
// another kind as an error. The returned pointer leads into that object.
Decoded<const boost::json::key_value_pair*> single_member(const boost::json::value& value,
                                                          const RepeatedMembers* repeats) {
  const boost::json::object& object = value.get_object();
  // A name given twice is two members, although the parsed value keeps only the last.
  if (object.size() != 1 || (repeats != nullptr && !repeats->in(object).empty())) {
    return invalid_value(value, "map with a single key");
  }
  return &*object.begin();
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
  return ReadError::because(fmt::format("invalid length {}, expected {}", length, expected));
}

ReadError missing_field(std::string_view name) {
  return ReadError::because(fmt::format("missing field `{}`", name));
}

ReadError duplicate_field(std::string_view name) {
  return ReadError::because(fmt::format("duplicate field `{}`", name));
}

ReadError duplicate_field(const DuplicateMember& repeated) {
  ReadError error = duplicate_field(repeated.key);
  // Keeps the repetition itself, so the error can be placed at the second key and not at a value.
  error.repeated = repeated;
  return error;
}

ReadError unknown_variant(std::string_view got, std::initializer_list<std::string_view> variants) {
  std::string list;
  for (auto variant : variants) {
    if (!list.empty()) list.append(", ");
    list.append(fmt::format("`{}`", variant));
  }
  return ReadError::because(fmt::format("unknown variant `{}`, expected one of {}", got, list));
}

// Only the message grows; the fault stays with the inner value, so the position still points at
// the innermost cause.
ReadError within(std::string_view context, ReadError error) {
  ReadError wrapped = ReadError::because(fmt::format("{}: {}", context, error.message));
  wrapped.at = error.at;
  wrapped.repeated = std::move(error.repeated);
  return wrapped;
}

// The index is not checked against the shape; it must be below the number of members.
const boost::json::value* RecordFields::optional(std::size_t index) const {
  const auto* value = values_[index];
  return value && !value->is_null() ? value : nullptr;
}

Decoded<const boost::json::value*> RecordFields::required(std::size_t index) const {
  if (!values_[index]) {
    // Found at the end of the record that lacks it.
    ReadError missing = missing_field(shape_->members[index]);
    missing.at = record_;
    return missing;
  }
  // A JSON null counts as present here, and it is left to the member's conversion to refuse it.
  return values_[index];
}

// The result borrows both the value and the shape, so neither may be a temporary that dies before
// the fields are read.
Decoded<RecordFields> record_fields(const boost::json::value& value, const RecordShape& shape) {
  RecordFields fields;
  fields.shape_ = &shape;
  fields.record_ = &value;
  fields.values_.assign(shape.members.size(), nullptr);
  if (value.is_object()) {
    for (const auto& member : value.get_object()) {
      // A key that matches no shape member falls through the loop and is skipped.
      for (std::size_t i = 0; i < shape.members.size(); ++i) {
        if (shape.members[i] == std::string_view(member.key())) {
          fields.values_[i] = &member.value();
          break;
        }
      }
    }
    return fields;
  }
  if (value.is_array()) {
    // With three members of which two are required, one element is refused as too short, two leave
    // the third slot null, and four are refused as too long.
    const auto& array = value.get_array();
    // A short array is found at its end, as a reader walking it would find it.
    if (array.size() < shape.required_in_array) {
      ReadError length = invalid_length(
          array.size(), fmt::format("{} with {} elements", shape.name, shape.members.size()));
      length.at = &value;
      return length;
    }
    if (array.size() > shape.members.size()) {
      return invalid_length(array.size(), "fewer elements in array");
    }
    for (std::size_t i = 0; i < array.size(); ++i) fields.values_[i] = &array[i];
    return fields;
  }
  return invalid_type(value, shape.name);
}

// The parsed object no longer shows a repetition, so the document's own record of duplicates is
// asked.
Decoded<void> no_duplicate(const Document& document, std::string_view pointer) {
  if (const auto* duplicate = document.duplicate_at(pointer)) return duplicate_field(*duplicate);
  return {};
}

std::string member_pointer(std::string_view parent, std::string_view key) {
  std::string out(parent);
  append_json_pointer_token(out, key);
  return out;
}

std::size_t end_of_json_text(std::string_view text) {
  std::size_t end = text.size();
  // These four characters are all that JSON counts as white space; "{} \n" gives 2, and a blank
  // text gives 0.
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                     text[end - 1] == '\r')) {
    --end;
  }
  return end;
}

ReadError at_fault_in_json_text(ReadError error, std::string_view text,
                                const boost::json::value& root) {
  // A repeated member takes precedence over a value. The result holds text alone and each call
  // appends a suffix, so place an error once, after all context is added.
  const auto offset = error.repeated ? repeated_key_end_in_text(text, *error.repeated)
                                     : value_end_in_text(text, root, error.at);
  if (!offset) return at_end_of_json_text(std::move(error), text);
  return ReadError::because(error.message + position_suffix(text, *offset));
}

ReadError at_end_of_json_text(ReadError error, std::string_view text) {
  // Reading stopped on the last character of the JSON text: "{}" stops at column 2.
  const std::size_t end = end_of_json_text(text);
  // The guard keeps end - 1 from wrapping around when the text is blank.
  return ReadError::because(error.message + position_suffix(text, end == 0 ? 0 : end - 1));
}

Decoded<std::string> get_string(const boost::json::value& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return std::string(value.get_string());
}

Decoded<bool> get_bool(const boost::json::value& value) {
  if (!value.is_bool()) return invalid_type(value, "a boolean");
  return value.get_bool();
}

Decoded<double> get_f64(const boost::json::value& value) {
  if (value.is_double()) return value.get_double();
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  return invalid_type(value, "f64");
}

Decoded<std::vector<std::string>> get_string_list(const boost::json::value& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<std::string> out;
  out.reserve(value.get_array().size());
  for (const auto& element : value.get_array()) {
    // The error names the element that does not fit, not the list, so its position falls inside
    // the array.
    if (!element.is_string()) return invalid_type(element, "a string");
    out.emplace_back(element.get_string());
  }
  return out;
}

Decoded<std::int64_t> get_integer(const boost::json::value& value, std::int64_t min,
                                  std::uint64_t max, std::string_view type_name) {
  if (value.is_int64()) {
    const auto n = value.get_int64();
    // The sign is tested before the cast, because -1 as unsigned would exceed any smaller max. For
    // an i8 range, -1 passes and 200 is an invalid value.
    if (n < min || (n >= 0 && static_cast<std::uint64_t>(n) > max)) {
      return invalid_value(value, type_name);
    }
    return n;
  }
  if (value.is_uint64()) {
    const auto n = value.get_uint64();
    // The result is signed, so values above the int64 maximum are refused even when max allows
    // them; get_int tries whole_count first for u64.
    if (n > max || n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return invalid_value(value, type_name);
    }
    return static_cast<std::int64_t>(n);
  }
  return invalid_type(value, type_name);
}

// Uses get, not optional, so an explicit null is refused as a wrong type, whereas an absent member
// passes.
Decoded<void> read_text_member(const RecordFields& fields, std::size_t index, std::string& out) {
  const auto* value = fields.get(index);
  if (!value) return {};
  auto text = get_string(*value);
  if (!text) return text.error();
  out = std::move(*text);
  return {};
}

Decoded<void> read_optional_text_member(const RecordFields& fields, std::size_t index,
                                        std::optional<std::string>& out) {
  const auto* value = fields.optional(index);
  if (!value) return {};
  auto text = get_string(*value);
  if (!text) return text.error();
  out = std::move(*text);
  return {};
}

Decoded<void> read_text_list_member(const RecordFields& fields, std::size_t index,
                                    std::vector<std::string>& out) {
  const auto* value = fields.get(index);
  if (!value) return {};
  auto list = get_string_list(*value);
  if (!list) return list.error();
  // Assigned only once the whole list has been read, so a bad element leaves out unchanged.
  out = std::move(*list);
  return {};
}

// Reports the first gap in the order the indices are given, so callers list them in declared
// order.
Decoded<void> require_members(const RecordFields& fields,
                              std::initializer_list<std::size_t> indices) {
  for (auto index : indices) {
    auto value = fields.required(index);
    if (!value) return value.error();
  }
  return {};
}

// For index 2, named "id", under "/params", an array record gives "/params/2" and an object gives
// "/params/id". An index needs no escaping, but a name may.
std::string record_member_pointer(const boost::json::value& record, std::string_view record_pointer,
                                  const RecordShape& shape, std::size_t index) {
  if (record.is_array()) return std::string(record_pointer) + "/" + std::to_string(index);
  return member_pointer(record_pointer, shape.members[index]);
}

}  // namespace halvex::json
