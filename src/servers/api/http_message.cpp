/*
 * Gives requests and responses their header lookups, splits a request target at its first "?", and
 * builds the stock replies. Both header() methods share one linear search, while text() and json()
 * start from empty() and add a content-type and a body. The lookups and the path and query getters
 * copy nothing: their views point into the message's own strings, so they last only while those
 * stay unchanged.
 */
#include "servers/api/http_message.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>

namespace halvex::api {
namespace {

std::optional<std::string_view> first_header(const std::vector<HttpHeader>& headers,
                                             std::string_view name) {
  for (const HttpHeader& header : headers) {
    if (boost::algorithm::iequals(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

}  // namespace

std::string_view version_text(HttpVersion version) {
  switch (version) {
    case HttpVersion::Http10:
      return "HTTP/1.0";
    case HttpVersion::Http11:
      return "HTTP/1.1";
    case HttpVersion::Http2:
      return "HTTP/2.0";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "HTTP/1.1";
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  return first_header(headers, name);
}

std::string_view HttpRequest::path() const {
  std::string_view text = target;
  // Without a "?", find gives npos and substr keeps the whole target.
  return text.substr(0, text.find('?'));
}

std::optional<std::string_view> HttpRequest::query() const {
  std::string_view text = target;
  const auto mark = text.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  // A trailing "?" gives an empty view, not none: for "/a?", mark is 2 and substr(3) is valid at
  // the end.
  return text.substr(mark + 1);
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return first_header(headers, name);
}

void HttpResponse::set_header(std::string_view name, std::string value) {
  // `name` must not view into `headers`, because erasing moves or destroys those strings before
  // add_header copies it.
  std::erase_if(headers, [&](const HttpHeader& header) {
    return boost::algorithm::iequals(header.name, name);
  });
  add_header(name, std::move(value));
}

void HttpResponse::add_header(std::string_view name, std::string value) {
  headers.push_back({std::string(name), std::move(value)});
}

HttpResponse HttpResponse::empty(unsigned status) {
  HttpResponse response;
  response.status = status;
  return response;
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
  HttpResponse response = empty(status);
  response.add_header("content-type", "text/plain; charset=utf-8");
  response.body = std::move(body);
  return response;
}

HttpResponse HttpResponse::json(unsigned status, std::string body) {
  HttpResponse response = empty(status);
  response.add_header("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

HttpResponse body_limit_response() { return HttpResponse::text(413, "length limit exceeded"); }

std::string_view reason_phrase(unsigned status) {
  namespace http = boost::beast::http;
  const auto text = http::obsolete_reason(static_cast<http::status>(status));
  // Beast names a status it does not know "<unknown-status>".
  if (text.starts_with('<')) return "Unknown";
  // Rebuilt from pointer and length because Beast's string_view may be a Boost type.
  return {text.data(), text.size()};
}

}  // namespace halvex::api
