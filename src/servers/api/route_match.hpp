#pragma once

// Matching a request path against route patterns: "/api/v1/genome/{id}/verify" has literal
// segments, which must equal the path's, and parameter segments ("{name}"), which take any
// non-empty segment. Parameter values are handed to the handlers percent-decoded.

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

// The path's segments at the parameter segments of `pattern`, in path order, undecoded. The path
// must match the pattern.
std::vector<std::string_view> parameter_values(std::string_view pattern, std::string_view path);

// A path segment with its %XX escapes decoded; none when an escape is broken or the result is
// not UTF-8.
std::optional<std::string> percent_decode(std::string_view segment);

}  // namespace halvex::api
