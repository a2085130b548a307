/*
 * Maps an error's kind to its HTTP status and wraps its message in a small JSON body.
 */
#include "servers/api/api_error.hpp"

#include "base/json/write.hpp"

namespace halvex::api {

unsigned ApiError::status() const {
  switch (kind) {
    case Kind::Internal:
      return 500;
    case Kind::ServiceUnavailable:
      return 503;
    case Kind::NotFound:
      return 404;
  }
  // Reached only by a value outside the enumerators.
  return 500;
}

HttpResponse ApiError::into_response() const {
  std::string body = "{\"error\":";
  // Quotes and escapes the message.
  json::write_string(body, message);
  body += '}';
  return HttpResponse::json(status(), std::move(body));
}

}  // namespace halvex::api
