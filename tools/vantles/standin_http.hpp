#pragma once

// The HTTP face of the stand-in (--http): on its TCP port it plays a gate reached over HTTP
// JSON-RPC. One request per connection: "POST /jsonrpc HTTP/1.1" with a Content-Length body
// holding one JSON-RPC request; the answer is one JSON reply in a 200 response, and the
// connection is closed after it. Anything else gets a short error response and the close.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::standin::http {

// The most the request line and headers may take, and the largest body accepted.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// Where the head of a request ends in `received` (the offset just past the blank line), or none
// while it has not all arrived. Lines may end in CRLF or a bare LF.
std::optional<std::size_t> head_end(std::string_view received);

// What the head of a request asks for: the body's length when it is "POST /jsonrpc" with a
// Content-Length (a decimal within kMaxBodyBytes); otherwise the error response to send.
struct Head {
  std::optional<std::size_t> content_length;
  std::string refusal;  // a whole HTTP response when content_length is none
};
Head read_head(std::string_view head);

// A whole HTTP/1.1 response with the connection closed after it.
std::string response(int status, std::string_view reason, std::string_view content_type,
                     std::string_view body);

}  // namespace halvex::standin::http
