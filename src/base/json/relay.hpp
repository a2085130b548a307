#pragma once

// JSON values passed on from one peer to another. A provider's answer that is read into a
// document only to be written again costs a routed call more than the rest of its JSON; nearly
// every answer can instead be written on from its own text, its members put in order as they are
// copied. What cannot be is read as a document, as before, so the text written is the same
// either way.

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvex::json {

// The text that writing the one JSON value in `text` with sorted keys gives, made from the text
// itself: compact, every object's members in ascending byte order of their names. Nothing when
// that needs the value read first: white space inside it, a name with an escape or one repeated
// in its object, a string escape or number not written the way `write` writes it, nesting
// deeper than reading allows, text longer than kDefaultMaxBytes, or text that is not one JSON
// value. Such text is read as a document instead; the reader says what is wrong with it, if
// anything.
std::optional<std::string> sorted_text_of(std::string_view text);

// One member of an object as sorted_members_of gives it.
struct SortedMember {
  std::string_view name;  // written without escapes, as it stands in the text
  std::string value;      // the value's sorted text
};

// The members of the object in `text`, in the order they are written, each value as
// sorted_text_of gives it: nothing where sorted_text_of gives nothing for the whole text, `text`
// is not an object, or it has more than `most` members (the reading stops at the one past).
std::optional<std::vector<SortedMember>> sorted_members_of(std::string_view text, std::size_t most);

// A value on its way through: its sorted text where that could be made from the text it came
// in, else the document.
class Relayed {
 public:
  Relayed() = default;
  Relayed(boost::json::value document) : form_(std::move(document)) {}
  // `text` must be what sorted_text_of gave.
  static Relayed from_sorted_text(std::string text) {
    Relayed relayed;
    relayed.form_ = std::move(text);
    return relayed;
  }

  bool is_text() const { return std::holds_alternative<std::string>(form_); }
  // The length of the text, 0 for a value that came as a document.
  std::size_t text_size() const {
    const auto* text = std::get_if<std::string>(&form_);
    return text == nullptr ? 0 : text->size();
  }
  bool is_null() const;
  // Appends the value's compact text, members in ascending name order.
  void write_sorted(std::string& out) const;
  // The value as a document, read from its text when it came as text.
  boost::json::value document() const&;
  boost::json::value document() &&;

  // Equal when their documents are.
  friend bool operator==(const Relayed& a, const Relayed& b);

 private:
  std::variant<boost::json::value, std::string> form_;
};

}  // namespace halvex::json
