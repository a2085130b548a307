#include "servers/neural_api_server/dispatch/message_classification.hpp"

#include "base/json/read.hpp"
#include "base/unicode_text.hpp"

#include <fmt/format.h>

#include <utility>

namespace halvex::neural_api_server {

namespace {

MalformedMessage invalid_request() { return MalformedMessage{-32600, "Invalid Request"}; }

}  // namespace

ClassifiedMessage classify_message(std::string_view text) {
  auto value = halvex::json::read(base::trim_unicode_white_space(text));
  if (!value) return MalformedMessage{-32700, "Parse error"};
  return classify_value(std::move(*value));
}

ClassifiedMessage classify_value(boost::json::value value) {
  if (value.is_array()) {
    auto& members = value.as_array();
    if (members.empty()) return invalid_request();
    if (members.size() > kMaxBatchMembers) {
      return MalformedMessage{
          -32600,
          fmt::format("Invalid Request: a batch holds at most {} requests", kMaxBatchMembers)};
    }
    BatchRequests batch;
    batch.members.reserve(members.size());
    for (auto& member : members) {
      // Only an object is a request; the decoder would also take a record written as an array.
      if (!member.is_object()) return invalid_request();
      auto request = types::JsonRpcRequest::deserialize_from_value(std::move(member));
      if (!request) return invalid_request();
      batch.members.push_back(std::move(*request));
    }
    return batch;
  }

  if (!value.is_object()) return invalid_request();
  auto request = types::JsonRpcRequest::deserialize_from_value(std::move(value));
  if (!request) return invalid_request();
  const bool notification = !request->id.has_value();
  return SingleRequest{std::move(*request), notification};
}

}  // namespace halvex::neural_api_server
