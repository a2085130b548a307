#pragma once

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::json {

// Bounds for JSON read from outside. Nesting 128 levels deep (an object or array counts as one
// level) is refused, and so is text larger than the size bound.
inline constexpr std::size_t kDefaultMaxBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxNesting = 128;

enum class Duplicates {
  kKeepLast,  // a repeated member keeps its last value (what a parsed JSON value holds)
  kRecord,    // as kKeepLast, and every repetition is listed in the document
};

struct ReadOptions {
  std::size_t max_bytes = kDefaultMaxBytes;
  Duplicates duplicates = Duplicates::kKeepLast;
  // A member name whose number texts are kept as the text wrote them (Document::number_texts),
  // for the member directly inside the top-level object, or inside each object that is an
  // element of a top-level array; none when empty. Taken in the same pass as the value.
  std::string_view number_texts_of = {};
};

// A member that appeared more than once in the object at `pointer` (JSON Pointer form, "" for
// the top-level value).
struct DuplicateMember {
  std::string pointer;
  std::string key;
};

// A failure to read JSON text or to read a record from JSON. Built only through `because`, so
// that a result<std::string, ReadError> never mistakes a text value for an error.
class ReadError {
 public:
  ReadError() = default;
  static ReadError because(std::string message) {
    ReadError error;
    error.message = std::move(message);
    return error;
  }
  std::string message;
  // The value of the document that did not fit (or the record that lacks a member), when the
  // error is about one: compared by address only, never read, to find where in the JSON text
  // the fault lies.
  const boost::json::value* at = nullptr;
  // The member given twice, when the error is about one: a value holds only one of its
  // appearances, so the fault is found in the JSON text by the member's place.
  std::optional<DuplicateMember> repeated;
};

struct Document {
  boost::json::value value;
  std::vector<DuplicateMember> duplicates;
  // With ReadOptions::number_texts_of: by element of a top-level array (one entry for a top-level
  // object), the text of that member's number as written, from its last appearance, which is
  // the one the value holds; none where the member is missing or its last value is no number.
  // Writing a number again can give another text (1e2 as 100.0, -0 as -0.0, an integer past 64
  // bits as a double), so whoever must give one back as it came takes it from here.
  std::vector<std::optional<std::string>> number_texts = {};

  // The first member repeated directly inside the object at `pointer`, if any.
  const DuplicateMember* duplicate_at(std::string_view pointer) const;
};

// The members that a document's text gave more than once, found by the object that holds them:
// a reader of nested records asks about the object in hand, wherever in the document it stands.
// The objects are known by address, so the document's value must neither change nor move while
// this is in use.
class RepeatedMembers {
 public:
  explicit RepeatedMembers(const Document& document);

  // The members repeated directly inside `object`, in the order the text repeated them.
  std::vector<std::string_view> in(const boost::json::object& object) const;

  bool empty() const { return repeats_.empty(); }

 private:
  struct Repeat {
    const boost::json::object* object;
    std::string key;
  };
  std::vector<Repeat> repeats_;
};

// Reads exactly one JSON text; JSON white space may surround it, anything else after it is an
// error. Syntax errors carry the line and column where reading stopped.
boost::system::result<Document, ReadError> read_document(std::string_view text,
                                                         ReadOptions options = {});

// The same, for callers that only want the value (repeated members keep their last value).
boost::system::result<boost::json::value, ReadError> read(std::string_view text,
                                                          std::size_t max_bytes = kDefaultMaxBytes);

// How many bytes of JSON text the reads of this thread have taken so far, every read counted
// whole: what a reader of messages costs is counted in passes over their texts, not in time.
std::size_t bytes_read_on_this_thread();

// Appends "/" and `token` escaped as a JSON Pointer reference token ("~" as "~0", "/" as "~1").
void append_json_pointer_token(std::string& out, std::string_view token);

// The offset in `text`, the JSON text `root` was read from, of the last character of the value
// `at` (compared by address); none when `at` is no value of `root`. A member given more than
// once is found at its last appearance, whose value the document holds.
std::optional<std::size_t> value_end_in_text(std::string_view text, const boost::json::value& root,
                                             const boost::json::value* at);

// The offset in `text` of the last character (the closing quotation mark) of the key of the
// member `repeated` where it appears for the second time in its object; none when the text
// holds no such repetition.
std::optional<std::size_t> repeated_key_end_in_text(std::string_view text,
                                                    const DuplicateMember& repeated);

// " at line L column C" for a byte offset of `text` (line and column counted from 1).
std::string position_suffix(std::string_view text, std::size_t offset);

// Lets result<T, ReadError>::value() report the message when a caller insists on a value (found
// by argument-dependent lookup).
[[noreturn]] void throw_exception_from_error(const ReadError& error,
                                             const boost::source_location& location);

}  // namespace halvex::json
