#pragma once

// Texts that are not to be shown, wherever they turn up inside a longer text: each occurrence is
// replaced by a mask.

#include <string>
#include <string_view>
#include <vector>

namespace halvex::base {

class TextMask {
 public:
  TextMask() = default;
  // Masks each of `texts`. An empty text masks nothing and is dropped, and so is a repeat.
  explicit TextMask(std::vector<std::string> texts);

  bool empty() const { return texts_.empty(); }
  // The masked texts, the longest first.
  const std::vector<std::string>& texts() const { return texts_; }

  // `text` with every occurrence of a masked text replaced by `mask`, from left to right. Where
  // two masked texts start at one place the longer is replaced, so a masked text that holds
  // another is masked whole; what a replacement puts in is not searched again.
  std::string applied(std::string text, std::string_view mask) const;

  friend bool operator==(const TextMask&, const TextMask&) = default;

 private:
  std::vector<std::string> texts_;
};

}  // namespace halvex::base
