#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace halvex::base {

// Immutable text shared between copies of the records that hold it: copying a record copies a
// reference, never the characters.
class SharedText {
 public:
  // The empty text holds no characters object: records made empty, which every call makes many
  // of, would otherwise all count one shared empty string, whose count every loop changes.
  SharedText() = default;
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(std::string_view text) : SharedText(std::string(text)) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}

  const std::string& str() const { return text_ ? *text_ : empty_string(); }
  std::string_view view() const { return str(); }
  operator std::string_view() const { return str(); }
  const char* c_str() const { return str().c_str(); }
  bool empty() const { return str().empty(); }
  std::size_t size() const { return str().size(); }
  // True when both hold the very same characters object (a copy, not an equal text).
  bool shares_with(const SharedText& other) const { return text_ == other.text_; }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view() == b.view(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
  friend auto operator<=>(const SharedText& a, const SharedText& b) {
    return a.view() <=> b.view();
  }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view(); }

 private:
  static const std::string& empty_string() {
    static const std::string text;
    return text;
  }
  std::shared_ptr<const std::string> text_;
};

}  // namespace halvex::base
