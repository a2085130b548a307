/*
 * Picks a route by cutting pattern and path at their slashes with the same function and comparing
 * them segment by segment. Matching works on the undecoded path, and decoding is a separate later
 * step on single segments, so an escaped slash (%2F) never splits a segment.
 */
#include "servers/api/route_match.hpp"

#include "base/unicode_text.hpp"

#include <boost/url/pct_string_view.hpp>

#include <utility>

namespace halvex::api {
namespace {

// The segments are views into `path`, which must outlive them. One leading slash is dropped, but a
// trailing one counts: "/a/b" gives "a", "b", while "/a/" gives "a" and an empty segment, so it
// does not match the pattern "/a". Both "" and "/" give one empty segment.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  if (!path.empty() && path.front() == '/') start = 1;
  for (;;) {
    const auto slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

bool is_parameter(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// How well a route's pattern matches the path: none when it does not, else one rank per segment
// (1 literal, 0 parameter), compared lexicographically so that the earliest literal wins.
std::optional<std::vector<int>> match_rank(std::string_view pattern,
                                           const std::vector<std::string_view>& segments) {
  const std::vector<std::string_view> parts = split_path(pattern);
  if (parts.size() != segments.size()) return std::nullopt;
  std::vector<int> rank;
  rank.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (is_parameter(parts[i])) {
      if (segments[i].empty()) return std::nullopt;
      rank.push_back(0);
    } else if (parts[i] == segments[i]) {
      rank.push_back(1);
    } else {
      return std::nullopt;
    }
  }
  return rank;
}

}  // namespace

std::optional<std::size_t> best_route(std::span<const std::string_view> patterns,
                                      std::string_view path) {
  const std::vector<std::string_view> segments = split_path(path);
  std::optional<std::size_t> best;
  std::vector<int> best_rank;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    auto rank = match_rank(patterns[i], segments);
    // Ranks that reach this line have equal length. For "/x/b", "/{a}/b" ranks 0,1 and "/x/{c}"
    // ranks 1,0, so the second wins. The strict comparison keeps the earlier pattern on a tie.
    if (rank && (!best || *rank > best_rank)) {
      best = i;
      best_rank = std::move(*rank);
    }
  }
  return best;
}

std::vector<PathParameter> parameter_values(std::string_view pattern, std::string_view path) {
  const std::vector<std::string_view> parts = split_path(pattern);
  const std::vector<std::string_view> segments = split_path(path);
  std::vector<PathParameter> values;
  // Indexes `segments` by the pattern's positions without a bounds check, hence the need for a
  // path that matched.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (is_parameter(parts[i])) {
      values.push_back({parts[i].substr(1, parts[i].size() - 2), segments[i]});
    }
  }
  return values;
}

boost::system::result<std::string, PercentDecodeError> percent_decode(std::string_view segment) {
  // Every "%" must start two hexadecimal digits; the decoded bytes must then be UTF-8.
  const auto escaped = boost::urls::make_pct_string_view(segment);
  // "%4" and "%zz" fail here; "%FF" is a well-formed escape but decodes to a byte that is not
  // UTF-8, so it fails below.
  if (!escaped) return PercentDecodeError::kBrokenEscape;
  std::string out = escaped->decode();
  if (!base::is_valid_utf8(out)) return PercentDecodeError::kNotUtf8;
  return out;
}

}  // namespace halvex::api
