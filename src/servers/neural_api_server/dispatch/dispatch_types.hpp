#pragma once

// What a dispatched request comes to, and the reply forms a route's result is turned into. The
// replies are JSON values; the connection writes them with their members sorted by name.

#include "base/error_chain.hpp"
#include "base/json/read.hpp"
#include "base/json/relay.hpp"
#include "core/method_gate/gate.hpp"
#include "core/serving/caller_link.hpp"
#include "handlers/capability/capability_call.hpp"
#include "servers/neural_api_server/dispatch/route.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvex::neural_api_server {

// A complete success response.
struct DispatchSuccess {
  json::Relayed response;
};
// An error reply: code, message, the request's id.
struct DispatchError {
  std::int32_t code = 0;
  std::string message;
  boost::json::value id;
};
// A name that is neither in the method table nor a "domain.operation".
struct MethodNotFound {
  std::string method;
  boost::json::value id;
};
// Request text that did not decode; it has no id.
struct ParseError {
  std::string message;
};

using DispatchOutcome = std::variant<DispatchSuccess, DispatchError, MethodNotFound, ParseError>;

// One request on its way to its route's arm.
struct RouteRequest {
  std::string method;
  std::optional<boost::json::value> params;  // JSON null counts as absent
  boost::json::value id;                     // null for a notification
  core::method_gate::CallerContext caller;
  // The connection it came on, for a handler that stops when its client leaves.
  core::serving::CallerLink link;
  // The members that the request's text gave twice inside its params (JSON Pointers from the
  // params), for a route whose handler reads them as records; empty for every other route.
  std::vector<json::DuplicateMember> params_repeats = {};
  // The row of its method in the route table, found when its message was classified; none for a
  // method the table does not hold.
  std::optional<Route> route = {};
};

// {"id", "jsonrpc": "2.0", "result"}.
DispatchOutcome success_response(boost::json::value result, boost::json::value id);
// A value gives success_response. An error gives its vantle's code and message when it carries a
// vantle's JSON-RPC error answer, else -32603 "Internal error: {outermost message}".
DispatchOutcome handler_reply(base::Result<boost::json::value> result, boost::json::value id);
// Like handler_reply, with "_routing" beside "result" when the call returned a routing trace. A
// result that came as text stays text.
DispatchOutcome capability_call_reply(capability_call::CapabilityCallOutcome outcome,
                                      boost::json::value id);
// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}, never with "data".
boost::json::value error_response(std::int32_t code, std::string_view message,
                                  boost::json::value id);
// The reply of an outcome.
json::Relayed outcome_to_response(DispatchOutcome outcome);

// `reply` as its sorted text when that is at most `bound` bytes long. A longer reply, which a
// reader could not take, is answered instead with the -32603 error that gives its size and the
// bound (core::ipc::oversized_reply_message), under the reply's id, or under a null id when even
// that would not fit.
json::Relayed bounded_reply(json::Relayed reply, std::size_t bound);
// That error for the reply written as `text`, whose id it takes.
boost::json::value oversized_reply_refusal(std::string_view text, std::size_t bound);

// `reply`, a reply object whose "id" member is a number, with that member written as `id_text`,
// the text the request gave the id in: JSON-RPC asks for the very id back, and a number read as a
// double is not always written again as it came (1e2 as 100.0). Every other byte is what writing
// `reply` gives. The text it comes as is sorted text but for that number's form.
json::Relayed with_id_text(json::Relayed reply, std::string_view id_text);

}  // namespace halvex::neural_api_server
