#pragma once

// The one entry through which every Neural API connection hands over a JSON-RPC message, and the
// dispatcher that carries one request from its text to its outcome.

#include "base/json/read.hpp"
#include "base/json/relay.hpp"
#include "core/method_gate/gate.hpp"
#include "servers/neural_api_server/dispatch/dispatch_types.hpp"
#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <optional>
#include <string_view>

namespace halvex::neural_api_server {

// Classifies one message (request, notification, batch or malformed text), runs what it asks
// for and returns the reply to send, or none. Never fails and never touches the connection;
// `link` lets a handler whose work can outlast its client see that the client has left. A
// provider's answer in the reply is passed on as the text it came in where it can be.
boost::asio::awaitable<std::optional<json::Relayed>> handle_message(
    ServerHandle server, std::string text, core::method_gate::CallerOrigin origin,
    core::serving::CallerLink link = {});

// handle_message for a message its caller has already read with types::read_jsonrpc_message
// (surrounding Unicode white space trimmed), given as that read's result: a text that did not
// read is answered as the parse error it is, and nothing is read again.
boost::asio::awaitable<std::optional<json::Relayed>> handle_read_message(
    ServerHandle server, boost::system::result<json::Document, json::ReadError> message,
    core::method_gate::CallerOrigin origin, core::serving::CallerLink link = {});

// Decodes one request text, checks its caller with the method gate and runs its route or the
// capability-call fallback. Never fails.
boost::asio::awaitable<DispatchOutcome> dispatch_request(ServerHandle server, std::string text,
                                                         core::method_gate::CallerOrigin origin);

}  // namespace halvex::neural_api_server
