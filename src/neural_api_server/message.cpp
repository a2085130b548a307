/*
 * Answers a message with a fixed -32601 error that carries the message's own id back, without
 * consulting the server handle or the caller's origin.
 */
#include "neural_api_server/message.hpp"

// Interim: answers every message with "Method not found" until message handling lands.

#include "json/read.hpp"

namespace halvex::neural_api_server {

boost::asio::awaitable<std::optional<boost::json::value>> handle_message(
    ServerHandle, std::string text, core::method_gate::CallerOrigin) {
  auto value = json::read(text);
  // Stays null when the text does not parse, is not an object or has no "id" member.
  boost::json::value id = nullptr;
  if (value && value->is_object()) {
    if (const auto* found = value->as_object().if_contains("id")) id = *found;
  }
  co_return error_response(-32601, "Method not found: ", id);
}

boost::asio::awaitable<DispatchOutcome> dispatch_request(ServerHandle, std::string,
                                                         core::method_gate::CallerOrigin) {
  co_return ParseError{"not available"};
}

}  // namespace halvex::neural_api_server
