#pragma once

// Texts that are not to be shown, wherever they turn up inside a longer text: each occurrence is
// replaced by a mask, in every form in which the text can be written.

#include <string>
#include <string_view>
#include <vector>

namespace halvex::base {

class TextMask {
 public:
  TextMask() = default;
  // Masks each of `values`. An empty value masks nothing and is dropped, and so is a repeat.
  // A value is masked as it is and in each form in which a line or a reply can hold it: inside
  // a JSON string (json_string.hpp), as a log line escapes it (append_log_text) and in the debug
  // form (debug_quoted), each without the quotes around it. These forms escape one character at
  // a time, so a value written inside a longer text stands whole in the longer text's form.
  explicit TextMask(std::vector<std::string> values);

  bool empty() const { return values_.empty(); }
  // The values given, each once, in ascending order.
  const std::vector<std::string>& values() const { return values_; }
  // Every form of every value that is masked, the longest first.
  const std::vector<std::string>& texts() const { return texts_; }

  // `text` with every occurrence of a masked text replaced by `mask`, from left to right. Where
  // two masked texts start at one place the longer is replaced, so a masked text that holds
  // another is masked whole; what a replacement puts in is not searched again.
  //
  // A value is found in every escaped form too, not only in the forms listed: a peer's writer
  // may escape any character (an ASCII-only JSON writer writes "ä" as \u00e4, in either case),
  // and a text already escaped may be escaped again (a peer's JSON text quoted inside a JSON
  // line, which a trace shows). Wherever a text holds a backslash, each place is read as it
  // decodes through up to three levels of escapes (JSON's, the log's and the debug form's), and
  // an occurrence of a value in any of those readings is masked, from its first byte to its last.
  // Each place is decoded once at each depth and all values are followed at once, so the work
  // grows with the text's length, not with the number of its backslashes.
  std::string applied(std::string text, std::string_view mask) const;

  friend bool operator==(const TextMask&, const TextMask&) = default;

 private:
  std::vector<std::string> values_;
  std::vector<std::string> texts_;
};

}  // namespace halvex::base
