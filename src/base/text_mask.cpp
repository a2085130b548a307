#include "base/text_mask.hpp"

#include <algorithm>
#include <utility>

namespace halvex::base {

TextMask::TextMask(std::vector<std::string> texts) : texts_(std::move(texts)) {
  std::erase_if(texts_, [](const std::string& text) { return text.empty(); });
  std::sort(texts_.begin(), texts_.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  texts_.erase(std::unique(texts_.begin(), texts_.end()), texts_.end());
}

std::string TextMask::applied(std::string text, std::string_view mask) const {
  if (texts_.empty()) return text;
  // Where each masked text occurs next: found once, and again only once the scan has passed it,
  // so the whole text is searched once for each masked text.
  std::vector<std::size_t> next(texts_.size());
  for (std::size_t i = 0; i < texts_.size(); ++i) next[i] = text.find(texts_[i]);
  std::string out;
  std::size_t from = 0;
  bool changed = false;
  for (;;) {
    std::size_t earliest = std::string::npos;
    std::size_t which = 0;
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      if (next[i] != std::string::npos && next[i] < from) next[i] = text.find(texts_[i], from);
      // Strictly earlier: at a tie the longer text, listed first, stays chosen.
      if (next[i] < earliest) {
        earliest = next[i];
        which = i;
      }
    }
    if (earliest == std::string::npos) break;
    out.append(text, from, earliest - from);
    out.append(mask);
    from = earliest + texts_[which].size();
    changed = true;
  }
  if (!changed) return text;
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace halvex::base
