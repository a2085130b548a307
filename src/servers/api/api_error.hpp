#pragma once

// The error reply of the API's handlers: {"error": message} as application/json, the status set
// by its kind.

#include "servers/api/http_message.hpp"

#include <string>

namespace halvex::api {

struct ApiError {
  enum class Kind { Internal, ServiceUnavailable, NotFound };  // 500, 503, 404
  Kind kind = Kind::Internal;
  std::string message;

  static ApiError internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  static ApiError service_unavailable(std::string message) {
    return {Kind::ServiceUnavailable, std::move(message)};
  }
  static ApiError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }

  unsigned status() const;
  HttpResponse into_response() const;
};

}  // namespace halvex::api
