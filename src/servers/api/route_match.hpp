#pragma once

// Matching a request path against route patterns: "/api/v1/genome/{id}/verify" has literal
// segments, which must equal the path's, and parameter segments ("{name}"), which take any
// non-empty segment. Parameter values are handed to the handlers percent-decoded.

#include <boost/system/result.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::api {

// The index of the pattern that matches `path` best, none when none matches. Where several
// match, a literal segment wins over a parameter segment at the first place they differ; among
// equals the earliest pattern wins.
std::optional<std::size_t> best_route(std::span<const std::string_view> patterns,
                                      std::string_view path);

// One parameter segment of a matched path: the name its pattern gives it ("domain" for
// "{domain}") and the path's segment there, undecoded.
struct PathParameter {
  std::string_view name;
  std::string_view raw;
};

// The path's segments at the parameter segments of `pattern`, in path order. The path must match
// the pattern.
std::vector<PathParameter> parameter_values(std::string_view pattern, std::string_view path);

// Why a segment does not decode: a broken %XX escape, or decoded bytes that are not UTF-8.
enum class PercentDecodeError { kBrokenEscape, kNotUtf8 };

// A path segment with its %XX escapes decoded.
boost::system::result<std::string, PercentDecodeError> percent_decode(std::string_view segment);

}  // namespace halvex::api
