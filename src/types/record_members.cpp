/*
 * Turns the members of one JSON record into C++ values and puts the record's name, and the
 * member's where there is one, before conversion errors. A reader is obtained from
 * RecordMembers::of, which checks for repetitions and shape; after that each conversion takes an
 * index into the shape's names, fetches the value, converts it and passes a failure to
 * member_error. The object keeps only a pointer to the shape and a view of the record name, so
 * both must outlive it.
 */
#include "types/record_members.hpp"

#include <fmt/format.h>

namespace halvex::types {

json::Decoded<RecordMembers> RecordMembers::of(const boost::json::value& value,
                                               const json::RecordShape& shape,
                                               std::string_view record,
                                               const json::RepeatedMembers* repeats) {
  // A parsed object holds each key once, so a repetition can be seen only in repeats. Records
  // given as arrays have no names to repeat and pass by.
  if (repeats != nullptr && !repeats->empty() && value.is_object()) {
    for (const auto key : repeats->in(value.get_object())) {
      for (const auto member : shape.members) {
        if (member == key) return json::within(record, json::duplicate_field(member));
      }
    }
  }
  auto fields = json::record_fields(value, shape);
  if (!fields) return fields.error();
  return RecordMembers(std::move(*fields), shape, record, repeats);
}

// The index picks the name from the shape: index 3 of a CapabilityRoute gives
// "CapabilityRoute.is_local".
json::ReadError RecordMembers::member_error(std::size_t index, json::ReadError error) const {
  return json::within(fmt::format("{}.{}", record_, shape_->members[index]), std::move(error));
}

json::Decoded<const boost::json::value*> RecordMembers::required(std::size_t index) const {
  auto value = fields_.required(index);
  if (!value) return json::within(record_, value.error());
  return value;
}

json::Decoded<std::string> RecordMembers::text(std::size_t index) const {
  auto value = required(index);
  if (!value) return value.error();
  auto text = json::get_string(**value);
  if (!text) return member_error(index, text.error());
  return text;
}

// Absent and null both give an empty optional; a value that is not a string is still an error.
json::Decoded<std::optional<std::string>> RecordMembers::optional_text(std::size_t index) const {
  const auto* value = optional(index);
  if (!value) return std::optional<std::string>();
  auto text = json::get_string(*value);
  if (!text) return member_error(index, text.error());
  return std::optional<std::string>(std::move(*text));
}

json::Decoded<bool> RecordMembers::boolean(std::size_t index) const {
  auto value = required(index);
  if (!value) return value.error();
  auto flag = json::get_bool(**value);
  if (!flag) return member_error(index, flag.error());
  return flag;
}

json::Decoded<std::vector<std::string>> RecordMembers::text_list(std::size_t index) const {
  auto value = required(index);
  if (!value) return value.error();
  auto list = json::get_string_list(**value);
  if (!list) return member_error(index, list.error());
  return list;
}

json::Decoded<std::vector<std::string>> RecordMembers::text_list_or_empty(std::size_t index) const {
  // Uses get rather than optional, so that an explicit null counts as present and is refused by
  // text_list instead of passing as an empty list.
  if (!fields_.get(index)) return std::vector<std::string>();
  return text_list(index);
}

json::Decoded<std::optional<std::uint32_t>> RecordMembers::optional_u32(std::size_t index) const {
  const auto* value = optional(index);
  if (!value) return std::optional<std::uint32_t>();
  auto number = json::get_int<std::uint32_t>(*value);
  if (!number) return member_error(index, number.error());
  return std::optional<std::uint32_t>(*number);
}

std::optional<boost::json::value> RecordMembers::optional_value(std::size_t index) const {
  const auto* value = optional(index);
  if (!value) return std::nullopt;
  return *value;
}

json::Decoded<void> refuse_repeated_members(const json::Document& document,
                                            std::string_view pointer,
                                            const json::RecordShape& shape,
                                            std::string_view record) {
  for (const auto& duplicate : document.duplicates) {
    // Only an exact match counts. For the record at "/0", a repetition inside "/0/endpoint" is
    // skipped here and is left to the reader of that nested object.
    if (duplicate.pointer != pointer) continue;
    for (auto member : shape.members) {
      if (member == duplicate.key) return json::within(record, json::duplicate_field(duplicate));
    }
  }
  return {};
}

}  // namespace halvex::types
