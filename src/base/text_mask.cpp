#include "base/text_mask.hpp"

#include "base/debug_form.hpp"
#include "base/json_string.hpp"
#include "base/logging.hpp"

#include <algorithm>
#include <utility>

namespace halvex::base {
namespace {

// `quoted` without its first and last character, the quotes a writer put around a text.
std::string unquoted(std::string quoted) { return quoted.substr(1, quoted.size() - 2); }

}  // namespace

TextMask::TextMask(std::vector<std::string> values) : values_(std::move(values)) {
  std::erase_if(values_, [](const std::string& value) { return value.empty(); });
  std::sort(values_.begin(), values_.end());
  values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
  texts_.reserve(values_.size() * 4);
  for (const std::string& value : values_) {
    texts_.push_back(value);
    std::string json;
    append_json_string(json, value);
    texts_.push_back(unquoted(std::move(json)));
    std::string logged;
    append_log_text(logged, value);
    texts_.push_back(std::move(logged));
    texts_.push_back(unquoted(debug_quoted(value)));
  }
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
