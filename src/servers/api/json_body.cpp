/*
 * Turns a request body into a JSON document, or into the plain text refusal that names the failed
 * step. read_json_document checks the content type, then the body's size, then its syntax, so a
 * request wrong in several ways gets the first matching status. The other two functions serve the
 * record readers that run on the document afterwards.
 */
#include "servers/api/json_body.hpp"

#include <fmt/format.h>
#include "base/ascii_case.hpp"

#include <string>
#include <string_view>

namespace halvex::api {
namespace {

bool is_http_white_space(char c) { return c == ' ' || c == '\t'; }

// The result is a view into `text`, so it lives no longer than the text does.
std::string_view trim_http_white_space(std::string_view text) {
  while (!text.empty() && is_http_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_http_white_space(text.back())) text.remove_suffix(1);
  return text;
}

// A token character of a media type's type or subtype (RFC 9110 tchar).
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

}  // namespace

bool has_json_content_type(const HttpRequest& request) {
  const std::optional<std::string_view> header = request.header("content-type");
  if (!header) return false;
  std::string_view essence = *header;
  if (const auto semicolon = essence.find(';'); semicolon != std::string_view::npos) {
    essence = essence.substr(0, semicolon);
  }
  // Parameters are cut off before the trim, so a blank ahead of the semicolon goes too:
  // "Application/Problem+JSON ; charset=utf-8" becomes "application/problem+json". The lowered
  // text needs a name of its own because `type` and `subtype` are views into it.
  const std::string media_type = base::ascii_lower(trim_http_white_space(essence));
  const auto slash = media_type.find('/');
  if (slash == std::string::npos) return false;
  const std::string_view type = std::string_view(media_type).substr(0, slash);
  const std::string_view subtype = std::string_view(media_type).substr(slash + 1);
  // An empty subtype, a second slash or a blank inside the subtype fails the token test.
  if (type != "application" || !is_token(subtype)) return false;
  // "json" itself, or a structured syntax suffix "+json" behind a non-empty name.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

boost::system::result<json::Document, HttpResponse> read_json_document(const HttpRequest& request) {
  if (!has_json_content_type(request)) {
    return HttpResponse::text(415, "Expected request with `Content-Type: application/json`");
  }
  if (request.body_too_large) {
    return HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
  }
  // Repeated members are recorded, so that the record readers can refuse them by name.
  auto document = json::read_document(request.body, {.duplicates = json::Duplicates::kRecord});
  if (!document) {
    return HttpResponse::text(
        400, fmt::format("Failed to parse the request body as JSON: {}", document.error().message));
  }
  return std::move(*document);
}

json::Decoded<void> refuse_repeated_members(const json::Document& document,
                                            std::string_view pointer,
                                            const json::RecordShape& shape) {
  // A repeat counts only when both its object's pointer and its key match, so the same name given
  // twice in a nested object is left to that object's own check.
  for (const auto& duplicate : document.duplicates) {
    if (duplicate.pointer != pointer) continue;
    for (auto member : shape.members) {
      if (member == duplicate.key) return json::duplicate_field(member);
    }
  }
  return {};
}

HttpResponse body_does_not_fit(const json::ReadError& error) {
  return HttpResponse::text(
      422,
      fmt::format("Failed to deserialize the JSON body into the target type: {}", error.message));
}

}  // namespace halvex::api
