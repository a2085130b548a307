#pragma once

// What one JSON-RPC message text is, decided before anything of it runs: a single request, a
// notification, a batch of requests, or a malformed text with the error reply it earns. Kept
// apart from the dispatcher so that the decision depends on the text alone.

#include "base/json/read.hpp"
#include "servers/neural_api_server/dispatch/route.hpp"
#include "types/jsonrpc.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvex::neural_api_server {

// A batch is outside input: its size is bounded so that one message cannot flood the server.
inline constexpr std::size_t kMaxBatchMembers = 1000;

// A text that is not a request: the error the reply carries, with a null id.
struct MalformedMessage {
  std::int32_t code = 0;
  std::string message;
};

// One request object; a notification when it has no id.
struct SingleRequest {
  types::JsonRpcRequest request;
  bool notification = false;
  // The members the text gave twice inside its params (see note_routes).
  std::vector<json::DuplicateMember> params_repeats = {};
  // The row of its method (see note_routes).
  std::optional<Route> route = {};
  // The id's text as the message wrote it, when writing its value again could give another text
  // (see note_id_texts).
  std::optional<std::string> id_text = {};
  // Every member the message's text gave twice, with its place in the message, as the read of
  // the message found them (json::Document::duplicates).
  std::vector<json::DuplicateMember> repeats = {};
};

// A non-empty array of request objects, in message order (notifications included).
struct BatchRequests {
  std::vector<types::JsonRpcRequest> members;
  // By member, the members the text gave twice inside its params (see note_routes); empty when
  // no member's were looked for.
  std::vector<std::vector<json::DuplicateMember>> params_repeats = {};
  // By member, the row of its method (see note_routes).
  std::vector<std::optional<Route>> routes = {};
  // By member, the id's text as the message wrote it (see note_id_texts); empty when no member's
  // was looked for.
  std::vector<std::optional<std::string>> id_texts = {};
  // Every member the message's text gave twice, as SingleRequest::repeats.
  std::vector<json::DuplicateMember> repeats = {};
};

using ClassifiedMessage = std::variant<MalformedMessage, SingleRequest, BatchRequests>;

// Reads the text (surrounding Unicode white space trimmed) with types::read_jsonrpc_message and
// classifies it: unreadable JSON is -32700 "Parse error"; anything but an object, or a non-empty
// array of objects that all decode as requests, is -32600 "Invalid Request"; an array over
// kMaxBatchMembers is -32600 saying so.
ClassifiedMessage classify_message(std::string_view text);

// Classifies a message read by types::read_jsonrpc_message, as classify_message classifies its
// text: each request whose id is a number that writing it again could write otherwise (one read as
// a double: 1e2 comes back as 100.0, -0 as -0.0, 18446744073709551616 as 1.8446744073709552e19)
// keeps the id's text as the message wrote it, so that the reply gives the id back as it came.
// An integer id, a string or null is written as it came anyway.
ClassifiedMessage classify_document(json::Document document);

// Notes, for each request of `classified`, the route that `find` finds for its method, and for
// each one whose route reads its params as records, the members its message gave twice inside
// that request's params, as JSON Pointers from the params, taken from the repetitions the one
// read of the message listed. Each method is looked up once, here.
void note_routes(ClassifiedMessage& classified, FoundRoute (*find)(std::string_view method));

// The members that `repeats`, the repetitions of a text that holds one request with their places
// in it, put inside the request's params, as JSON Pointers from the params.
std::vector<json::DuplicateMember> params_repeats_of(
    const std::vector<json::DuplicateMember>& repeats);

}  // namespace halvex::neural_api_server
