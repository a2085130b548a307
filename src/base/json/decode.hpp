#pragma once

// Reading records out of parsed JSON values: the shared rules every record reader follows
// (exact member names, unknown members skipped, null as absent for optional members, a record
// also accepted as an array of its members in declared order) and the wording of their errors.

#include "base/json/number.hpp"
#include "base/json/read.hpp"

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::json {

template <class T>
using Decoded = boost::system::result<T, ReadError>;

// How a value that did not fit shows in an error: string "x", integer `5`, map, ...
std::string describe_unexpected(const boost::json::value& value);

ReadError invalid_type(const boost::json::value& got, std::string_view expected);
ReadError invalid_value(const boost::json::value& got, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);
// The same for a member the document lists as repeated, so that the error can be placed where
// the repetition stands.
ReadError duplicate_field(const DuplicateMember& repeated);
ReadError unknown_variant(std::string_view got, std::initializer_list<std::string_view> variants);
// The one member of the object `value`, a variant's tag written as an object ({"Weak": null}):
// the invalid-value error "map with a single key" when the object holds none or several, and
// when its JSON text named its member twice, which `repeats` (when the reader has them) tell.
Decoded<const boost::json::key_value_pair*> single_member(const boost::json::value& value,
                                                          const RepeatedMembers* repeats);
// Puts the context before a nested error: "<context>: <error>".
ReadError within(std::string_view context, ReadError error);

// A record's shape: its name as errors show it ("struct JsonRpcRequest"), its member names in
// declared order, and how many leading members an array form must hold.
struct RecordShape {
  std::string_view name;
  std::vector<std::string_view> members;
  std::size_t required_in_array;
};

// The members of one record, found by name in an object or by position in an array; absent
// members are null pointers.
class RecordFields {
 public:
  const boost::json::value* get(std::size_t index) const { return values_[index]; }
  // The member, or nullptr when it is absent or JSON null (absent for optional members).
  const boost::json::value* optional(std::size_t index) const;
  // The member, or the missing-field error naming it.
  Decoded<const boost::json::value*> required(std::size_t index) const;

 private:
  friend Decoded<RecordFields> record_fields(const boost::json::value&, const RecordShape&);
  const RecordShape* shape_ = nullptr;
  const boost::json::value* record_ = nullptr;
  std::vector<const boost::json::value*> values_;
};

Decoded<RecordFields> record_fields(const boost::json::value& value, const RecordShape& shape);

// Refuses a member repeated in the text of the record at `pointer` of `document`.
Decoded<void> no_duplicate(const Document& document, std::string_view pointer);

// The JSON Pointer of member `key` of the object at `parent` ("~" and "/" escaped).
std::string member_pointer(std::string_view parent, std::string_view key);

// Where reading stopped for an error found only once the whole record was read: the end of the
// JSON text, before any JSON white space that follows it.
std::size_t end_of_json_text(std::string_view text);
// `error` with the position of the last character of the JSON text of `text` appended.
ReadError at_end_of_json_text(ReadError error, std::string_view text);
// `error` with the position where reading found it appended: the last character of the value
// that did not fit, or of the record that lacks a member, or of the key of a repeated member
// where it appears again; the last character of the JSON text when the error names no value of
// `root`, the value read from `text`.
ReadError at_fault_in_json_text(ReadError error, std::string_view text,
                                const boost::json::value& root);

// Steps of a record reader that reads each present member as it comes and decides afterwards
// whether a required one is missing, as a reader walking the record would find it.
// A present member `index` read as text into `out`; an absent one leaves `out` as it is.
Decoded<void> read_text_member(const RecordFields& fields, std::size_t index, std::string& out);
// The same for an optional member: absent and null are both none.
Decoded<void> read_optional_text_member(const RecordFields& fields, std::size_t index,
                                        std::optional<std::string>& out);
// A present member `index` read as a list of texts.
Decoded<void> read_text_list_member(const RecordFields& fields, std::size_t index,
                                    std::vector<std::string>& out);
// The first of the required members `indices` that is missing, in declared order.
Decoded<void> require_members(const RecordFields& fields,
                              std::initializer_list<std::size_t> indices);
// Where the text of member `index` of `record` lies in the document (for the duplicate check of
// nested records): by name in an object, by position in an array.
std::string record_member_pointer(const boost::json::value& record, std::string_view record_pointer,
                                  const RecordShape& shape, std::size_t index);

// Member conversions, each refusing every other kind (null included).
Decoded<std::string> get_string(const boost::json::value& value);
Decoded<bool> get_bool(const boost::json::value& value);
// Any number, unsigned, signed or fractional, as a double.
Decoded<double> get_f64(const boost::json::value& value);
Decoded<std::vector<std::string>> get_string_list(const boost::json::value& value);

// An integer of the given width: a number with a fraction or exponent is the wrong type; an
// integer outside the range is an invalid value.
Decoded<std::int64_t> get_integer(const boost::json::value& value, std::int64_t min,
                                  std::uint64_t max, std::string_view type_name);

template <class Int>
Decoded<Int> get_int(const boost::json::value& value) {
  static_assert(sizeof(Int) <= 8);
  constexpr std::string_view name = std::numeric_limits<Int>::is_signed
                                        ? (sizeof(Int) == 8   ? "i64"
                                           : sizeof(Int) == 4 ? "i32"
                                           : sizeof(Int) == 2 ? "i16"
                                                              : "i8")
                                        : (sizeof(Int) == 8   ? "u64"
                                           : sizeof(Int) == 4 ? "u32"
                                           : sizeof(Int) == 2 ? "u16"
                                                              : "u8");
  if constexpr (std::is_same_v<Int, std::uint64_t>) {
    if (const auto count = whole_count(&value)) return *count;
  }
  auto n = get_integer(value, static_cast<std::int64_t>(std::numeric_limits<Int>::min()),
                       static_cast<std::uint64_t>(std::numeric_limits<Int>::max()), name);
  if (!n) return n.error();
  return static_cast<Int>(*n);
}

}  // namespace halvex::json
