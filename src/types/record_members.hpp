#pragma once

// The member conversions shared by the readers of the announcement, manifest, registry and
// node-output records. Every error names the record, and the member where there is one:
// "VantleManifest: missing field `socket`", "VantleAnnouncement.pid: invalid value: ...".

#include "base/json/decode.hpp"
#include "base/json/read.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::types {

class RecordMembers {
 public:
  // `record` is the record's plain name ("VantleManifest"); `shape` lists its members. With
  // `repeats`, the members that the JSON text gave more than once, an object that held one of
  // the record's own members twice is refused ("VantleManifest: duplicate field `socket`");
  // repeated unknown members are skipped like any unknown member.
  static json::Decoded<RecordMembers> of(const boost::json::value& value,
                                         const json::RecordShape& shape, std::string_view record,
                                         const json::RepeatedMembers* repeats = nullptr);

  // The member's value, or the missing-field error.
  json::Decoded<const boost::json::value*> required(std::size_t index) const;
  // The member's value as given (null included), or nullptr when it is absent.
  const boost::json::value* get(std::size_t index) const { return fields_.get(index); }
  // The member's value, or nullptr when it is absent or null.
  const boost::json::value* optional(std::size_t index) const { return fields_.optional(index); }

  json::Decoded<std::string> text(std::size_t index) const;
  json::Decoded<std::optional<std::string>> optional_text(std::size_t index) const;
  json::Decoded<bool> boolean(std::size_t index) const;
  json::Decoded<std::vector<std::string>> text_list(std::size_t index) const;
  // A list that may be left out; null is still refused.
  json::Decoded<std::vector<std::string>> text_list_or_empty(std::size_t index) const;
  json::Decoded<std::optional<std::uint32_t>> optional_u32(std::size_t index) const;
  // Any JSON value, unchanged; none for null or absent.
  std::optional<boost::json::value> optional_value(std::size_t index) const;

  // Puts the record and member names before a member's conversion error.
  json::ReadError member_error(std::size_t index, json::ReadError error) const;

  // What the record was read with, for the readers of the records nested in it.
  const json::RepeatedMembers* repeats() const { return repeats_; }

 private:
  RecordMembers(json::RecordFields fields, const json::RecordShape& shape, std::string_view record,
                const json::RepeatedMembers* repeats)
      : fields_(std::move(fields)), shape_(&shape), record_(record), repeats_(repeats) {}

  json::RecordFields fields_;
  const json::RecordShape* shape_;
  std::string_view record_;
  const json::RepeatedMembers* repeats_;
};

// Refuses a repetition, in the JSON text of `document`, of one of the record's own members
// inside the object at `pointer`. Repeated unknown members are skipped like any unknown member.
json::Decoded<void> refuse_repeated_members(const json::Document& document,
                                            std::string_view pointer,
                                            const json::RecordShape& shape,
                                            std::string_view record);

}  // namespace halvex::types
