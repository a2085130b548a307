/*
 * Splits a query string into decoded pairs and looks up single keys in them. Pieces are cut at "&"
 * and "=" before form_decode runs, so an escaped "%26" or "%3D" stays part of a name or value.
 * single_query_value goes through all pairs, since a repeat may come last.
 */
#include "servers/api/query.hpp"

#include "base/unicode_text.hpp"

#include <boost/url/grammar/hexdig_chars.hpp>

#include <fmt/format.h>

namespace halvex::api {
namespace {

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
      continue;
    }
    // Both digits must lie inside the text; a "%4" at the end is kept as written. "%41" gives 4 *
    // 16 + 1 = 65, "A".
    if (c == '%' && i + 2 < text.size()) {
      const int high = boost::urls::grammar::hexdig_value(text[i + 1]);
      const int low = boost::urls::grammar::hexdig_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c);
  }
  // Repaired only once all bytes are there, as one character may span several escapes, such as
  // "%C3%A9".
  return base::utf8_lossy(bytes);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Without the npos case, npos + 1 would wrap to 0 and the loop would never end.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), std::string{});
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

boost::system::result<std::optional<std::string>, HttpResponse> single_query_value(
    const HttpRequest& request, std::string_view key) {
  const std::optional<std::string_view> query = request.query();
  if (!query) return std::optional<std::string>{};
  std::optional<std::string> value;
  for (auto& [name, text] : query_pairs(*query)) {
    // Names are compared after decoding, so an escaped spelling of the key counts as a repeat too.
    if (name != key) continue;
    if (value) return query_refusal(fmt::format("duplicate field `{}`", key));
    value = std::move(text);
  }
  return value;
}

HttpResponse query_refusal(std::string_view reason) {
  return HttpResponse::text(400, fmt::format("Failed to deserialize query string: {}", reason));
}

}  // namespace halvex::api
