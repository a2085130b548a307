#pragma once

// The query string of a request, read as a form: "+" is a space, %XX escapes are decoded, and
// the pieces between "&" are key=value pairs. Reading is lenient, as browsers and curl send
// queries of every shape: a broken escape stays as written, bytes that are not UTF-8 after
// decoding become U+FFFD, a piece without "=" has an empty value and empty pieces are skipped.
// The only query a route refuses is one that names one of its keys twice.

#include "servers/api/http_message.hpp"

#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::api {

// The decoded pairs of `query` (the text after "?") in their order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// The value of `key` in the request's query, none when the key is absent (or there is no query),
// or the refusal of a query naming it more than once: 400, plain text,
// "Failed to deserialize query string: duplicate field `{key}`".
boost::system::result<std::optional<std::string>, HttpResponse> single_query_value(
    const HttpRequest& request, std::string_view key);

// 400, plain text, "Failed to deserialize query string: {reason}".
HttpResponse query_refusal(std::string_view reason);

}  // namespace halvex::api
