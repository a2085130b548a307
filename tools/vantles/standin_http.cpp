/*
 * Parses the head of an HTTP request and builds whole responses as strings, without touching a
 * socket. The bytes received so far go to head_end until it finds the blank line; read_head then
 * turns the head into either a body length or a finished refusal. Refusals and ordinary answers
 * share response, so both announce the close. No state is kept between calls.
 */
#include "standin_http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace halvex::standin::http {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for a negative char.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Also drops "\r", because read_head splits at "\n" and a CRLF line keeps its "\r".
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string plain_error(int status, std::string_view reason) {
  return response(status, reason, "text/plain", fmt::format("{}\n", reason));
}

}  // namespace

std::optional<std::size_t> head_end(std::string_view received) {
  const auto crlf = received.find("\r\n\r\n");
  const auto lf = received.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::nullopt;
  // The earlier blank line wins, so a "\n\n" inside a body does not move the end of a CRLF head.
  // "A\r\n\r\n" has its match at 1 and ends at 5.
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) {
    return crlf + 4;
  }
  return lf + 2;
}

Head read_head(std::string_view head) {
  const auto first_end = head.find('\n');
  const std::string_view request_line = trim(head.substr(0, first_end));
  const auto space = request_line.find(' ');
  // Without a first space the search starts at npos and finds nothing; npos + 1 would wrap to 0.
  const auto second = request_line.find(' ', space == std::string_view::npos ? space : space + 1);
  if (space == std::string_view::npos || second == std::string_view::npos) {
    return {std::nullopt, plain_error(400, "Bad Request")};
  }
  const std::string_view method = request_line.substr(0, space);
  const std::string_view target = request_line.substr(space + 1, second - space - 1);
  // The target is checked before the method: GET on another path gets 404, GET on /jsonrpc 405.
  if (target != "/jsonrpc") return {std::nullopt, plain_error(404, "Not Found")};
  if (method != "POST") return {std::nullopt, plain_error(405, "Method Not Allowed")};

  std::optional<std::size_t> length;
  std::string_view rest = first_end == std::string_view::npos ? "" : head.substr(first_end + 1);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equal_ignoring_case(trim(line.substr(0, colon)), "content-length")) continue;
    const std::string_view digits = trim(line.substr(colon + 1));
    std::size_t value = 0;
    bool too_large = false;
    if (digits.empty()) return {std::nullopt, plain_error(400, "Bad Request")};
    for (const char c : digits) {
      if (c < '0' || c > '9') return {std::nullopt, plain_error(400, "Bad Request")};
      // Past the cap the figure is only checked for digits, so it cannot overflow.
      if (!too_large) value = value * 10 + static_cast<std::size_t>(c - '0');
      // Once set it stays set, and the loop runs on so that a later non-digit still gives 400
      // instead of 413. 16777216 passes, 16777217 does not.
      too_large = too_large || value > kMaxBodyBytes;
    }
    if (too_large) return {std::nullopt, plain_error(413, "Payload Too Large")};
    length = value;
  }
  if (!length) return {std::nullopt, plain_error(411, "Length Required")};
  return {length, {}};
}

std::string response(int status, std::string_view reason, std::string_view content_type,
                     std::string_view body) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      status, reason, content_type, body.size());
  out.append(body);
  return out;
}

}  // namespace halvex::standin::http
