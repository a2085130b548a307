#pragma once

// Reading one HTTP/1.1 request from the bytes a connection has received, Beast's request parser
// fed by hand. The connection does the waiting, the reading and the answering; what the bytes
// mean is decided here, where it can be checked without a socket.

#include "servers/api/http_message.hpp"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

namespace halvex::api::http1 {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A request head larger than this is refused (431): headers are buffered whole before parsing.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// Sets up a new parser for one request: the head bounded by kHeaderLimit, the body not bounded
// by the parser, so that a body cut at the limit can still reach the router.
void prepare(RequestParser& parser);

// Hands `pending` to the parser and erases what it took. The parser's error, none while it only
// waits for more bytes. Until the head is complete the parser stops at its end, whatever follows;
// after parser.eager(true) it takes as much of the body as `pending` holds.
boost::system::error_code feed(RequestParser& parser, std::string& pending);

// The status of the answer to a request the parser refused: 431 for a head over kHeaderLimit,
// 400 for anything else.
unsigned malformed_status(boost::system::error_code error);

// One request as read off the connection.
struct Incoming {
  HttpRequest request;
  bool keep_alive = true;
  // Its content-length exceeds kApiBodyLimit: its body is not to be read.
  bool over_limit = false;
};

// The request whose head `parser` has completed, without a body: method, target, version and
// the headers in arrival order, as received.
Incoming head_of(RequestParser& parser);

// After a feed of the body: a body grown past kApiBodyLimit is cut to it, the request flagged
// body_too_large and kept from keep-alive. True when the body was cut.
bool cut_body_at_limit(RequestParser& parser, Incoming& incoming);

}  // namespace halvex::api::http1
