#include "servers/neural_api_server/dispatch/dispatch_types.hpp"

#include "base/json/list_budget.hpp"
#include "base/json/write.hpp"
#include "core/ipc/reply_bound.hpp"
#include "types/jsonrpc.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parser.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace halvex::neural_api_server {

namespace bj = boost::json;

namespace {

bj::object success_object(bj::value result, bj::value id) {
  bj::object response;
  response["id"] = std::move(id);
  response["jsonrpc"] = "2.0";
  response["result"] = std::move(result);
  return response;
}

// The success reply around a result that came as text, written as the sorted writer writes the
// same reply read whole.
DispatchSuccess relayed_success(const json::Relayed& result, const bj::value& id) {
  // Room for the result and a short id from the start: the text is allocated once.
  std::string text;
  text.reserve(result.text_size() + 64);
  text.append(R"({"id":)");
  json::write(text, id, json::WriteOptions{.sorted_keys = true});
  text.append(R"(,"jsonrpc":"2.0","result":)");
  result.write_sorted(text);
  text.push_back('}');
  return DispatchSuccess{json::Relayed::from_sorted_text(std::move(text))};
}

DispatchError error_of(const base::ErrorChain& error, bj::value id) {
  if (const auto& rpc = error.rpc_error())
    return DispatchError{rpc->code, rpc->message, std::move(id)};
  return DispatchError{-32603, "Internal error: " + error.message(), std::move(id)};
}

// The id of a reply written as sorted text: its members written without white space, their names
// without escapes, as every reply of the server is. Null when it has none. Only the members
// before the id are read, and of a success reply none is.
bj::value id_of_reply_text(std::string_view text) {
  if (!text.starts_with('{')) return nullptr;
  bj::parse_options options;
  // A result nests no deeper than what was read to make it, and the envelope adds a level.
  options.max_depth = json::kMaxNesting * 2;
  bj::parser parser({}, options);
  std::size_t at = 1;
  while (at < text.size() && text[at] == '"') {
    const std::size_t name_end = text.find('"', at + 1);
    if (name_end == std::string_view::npos || text.substr(name_end + 1, 1) != ":") break;
    const std::string_view name = text.substr(at + 1, name_end - at - 1);
    at = name_end + 2;
    parser.reset();
    boost::system::error_code error;
    const std::size_t used = parser.write_some(text.data() + at, text.size() - at, error);
    if (error) break;
    if (name == "id") return parser.release();
    at += used;
    if (text.substr(at, 1) != ",") break;
    ++at;
  }
  return nullptr;
}

}  // namespace

DispatchOutcome success_response(bj::value result, bj::value id) {
  return DispatchSuccess{bj::value(success_object(std::move(result), std::move(id)))};
}

DispatchOutcome handler_reply(base::Result<bj::value> result, bj::value id) {
  if (result) return success_response(std::move(*result), std::move(id));
  return error_of(result.error(), std::move(id));
}

DispatchOutcome capability_call_reply(capability_call::CapabilityCallOutcome outcome,
                                      bj::value id) {
  if (!outcome.result) return error_of(outcome.result.error(), std::move(id));
  if (!outcome.routing_trace) {
    if (outcome.result->is_text()) return relayed_success(*outcome.result, id);
    return success_response(std::move(*outcome.result).document(), std::move(id));
  }
  auto reply = success_object(std::move(*outcome.result).document(), std::move(id));
  reply["_routing"] = std::move(*outcome.routing_trace);
  return DispatchSuccess{bj::value(std::move(reply))};
}

bj::value error_response(std::int32_t code, std::string_view message, bj::value id) {
  bj::object error;
  error["code"] = code;
  error["message"] = message;
  bj::object response;
  response["error"] = std::move(error);
  response["id"] = std::move(id);
  response["jsonrpc"] = "2.0";
  return response;
}

json::Relayed outcome_to_response(DispatchOutcome outcome) {
  struct Visitor {
    json::Relayed operator()(DispatchSuccess& success) const { return std::move(success.response); }
    json::Relayed operator()(DispatchError& error) const {
      return error_response(error.code, error.message, std::move(error.id));
    }
    json::Relayed operator()(MethodNotFound& missing) const {
      return error_response(-32601, "Method not found: " + missing.method, std::move(missing.id));
    }
    json::Relayed operator()(ParseError& parse) const {
      return error_response(-32700, parse.message, nullptr);
    }
  };
  return std::visit(Visitor{}, outcome);
}

json::Relayed with_id_text(json::Relayed reply, std::string_view id_text) {
  std::string text;
  if (!reply.is_text()) {
    // A reply made here (an error, a result of the server's own) is written once, its id as
    // the request wrote it.
    types::write_reply_with_id_text(text, std::move(reply).document(), std::string(id_text));
    return json::Relayed::from_sorted_text(std::move(text));
  }
  reply.write_sorted(text);
  // A reply made from a provider's text starts with its id: only the id's number is written
  // anew, the rest is kept as it is.
  constexpr std::string_view kHead = R"({"id":)";
  if (text.starts_with(kHead)) {
    const std::size_t end = text.find_first_not_of("0123456789+-.eE", kHead.size());
    if (end != std::string::npos && end > kHead.size() && (text[end] == ',' || text[end] == '}')) {
      text.replace(kHead.size(), end - kHead.size(), id_text);
      return json::Relayed::from_sorted_text(std::move(text));
    }
  }
  const bj::value document = json::Relayed::from_sorted_text(std::move(text)).document();
  if (!document.is_object()) return document;
  std::string rewritten;
  types::write_reply_with_id_text(rewritten, document, std::string(id_text));
  return json::Relayed::from_sorted_text(std::move(rewritten));
}

bj::value oversized_reply_refusal(std::string_view text, std::size_t bound) {
  const std::string message = core::ipc::oversized_reply_message(text.size(), bound);
  bj::value refusal = error_response(-32603, message, id_of_reply_text(text));
  if (json::text_length(refusal) > bound) refusal = error_response(-32603, message, nullptr);
  return refusal;
}

json::Relayed bounded_reply(json::Relayed reply, std::size_t bound) {
  if (reply.is_text() && reply.text_size() <= bound) return reply;
  std::string text;
  reply.write_sorted(text);
  if (text.size() <= bound) return json::Relayed::from_sorted_text(std::move(text));
  return oversized_reply_refusal(text, bound);
}

}  // namespace halvex::neural_api_server
