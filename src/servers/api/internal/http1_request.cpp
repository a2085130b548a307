/*
 * Fills an HttpRequest from raw connection bytes through Beast's parser: prepare sets the limits,
 * feed is repeated as bytes arrive, head_of copies the finished head, and cut_body_at_limit checks
 * the body as it grows.
 */
#include "servers/api/internal/http1_request.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace halvex::api::http1 {

namespace http = boost::beast::http;

void prepare(RequestParser& parser) {
  parser.header_limit(kHeaderLimit);
  // The body limit is applied by cut_body_at_limit, where a cut body can still reach the router.
  parser.body_limit(boost::none);
}

// Bytes the parser did not take stay at the front of `pending` for the next call.
boost::system::error_code feed(RequestParser& parser, std::string& pending) {
  boost::system::error_code error;
  const std::size_t used = parser.put(boost::asio::buffer(pending), error);
  pending.erase(0, used);
  if (error == http::error::need_more) return {};
  return error;
}

unsigned malformed_status(boost::system::error_code error) {
  return error == http::error::header_limit ? 431 : 400;
}

Incoming head_of(RequestParser& parser) {
  Incoming incoming;
  incoming.keep_alive = parser.keep_alive();
  const auto& message = parser.get();
  HttpRequest& request = incoming.request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version() == 10 ? HttpVersion::Http10 : HttpVersion::Http11;
  for (const auto& field : message) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  // A chunked body announces no length, so only cut_body_at_limit can catch it.
  if (const auto length = parser.content_length(); length && *length > kApiBodyLimit) {
    incoming.over_limit = true;
  }
  return incoming;
}

// A body of exactly kApiBodyLimit passes; one byte more is cut.
bool cut_body_at_limit(RequestParser& parser, Incoming& incoming) {
  auto& body = parser.get().body();
  if (body.size() <= kApiBodyLimit) return false;
  body.resize(kApiBodyLimit);
  incoming.request.body_too_large = true;
  // The unread rest of the body would otherwise be taken for the next request.
  incoming.keep_alive = false;
  return true;
}

}  // namespace halvex::api::http1
