// Any byte string as a JSON-RPC message: it is classified without running anything, and every
// request it yields (single, notification or batch member) writes back to a text that reads as
// the same request. The request and response text readers must refuse or accept it cleanly.
#include "servers/neural_api_server/dispatch/message_classification.hpp"
#include "types/jsonrpc.hpp"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

namespace {

using halvex::types::JsonRpcRequest;

void check_round_trip(const JsonRpcRequest& request) {
  std::string text;
  request.serialize(text);
  auto again = JsonRpcRequest::deserialize_str(text);
  // A request without an id is written with a null id, which reads back as no id.
  if (!again || !(*again == request)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace api = halvex::neural_api_server;

  auto classified = api::classify_message(text);
  if (const auto* malformed = std::get_if<api::MalformedMessage>(&classified)) {
    if (malformed->code != -32700 && malformed->code != -32600) std::abort();
    if (malformed->message.empty()) std::abort();
  } else if (const auto* single = std::get_if<api::SingleRequest>(&classified)) {
    if (single->notification == single->request.id.has_value()) std::abort();
    check_round_trip(single->request);
  } else {
    const auto& batch = std::get<api::BatchRequests>(classified);
    if (batch.members.empty() || batch.members.size() > api::kMaxBatchMembers) std::abort();
    for (const auto& member : batch.members) check_round_trip(member);
  }

  // The reader of a single request text (the dispatcher's path) and of a response.
  if (auto request = JsonRpcRequest::deserialize_str(text)) check_round_trip(*request);
  if (auto response = halvex::types::JsonRpcResponse::deserialize_str(text)) {
    auto again = halvex::types::JsonRpcResponse::deserialize_str(response->serialize());
    if (!again || !(*again == *response)) std::abort();
  }
  return 0;
}
