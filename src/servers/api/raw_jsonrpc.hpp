#pragma once

// Raw newline-delimited JSON-RPC on the API socket: a small bridge, not a second Neural API. It
// answers a few methods about the API process itself, forwards "graph.execute",
// "topology.vantles" and "capability.call" to the family's Neural API socket, redirects a zrqn
// handshake to that socket, and refuses everything else with a hint naming it. Replies are
// compact JSON with the members of every object in ascending order of their names.

#include "base/error_chain.hpp"
#include "core/ipc/connection.hpp"
#include "host/env_settings.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace halvex::api {

// The longest request line the session takes, newline excluded: the API's body limit. A longer
// line gets one -32600 error reply and ends the session.
inline constexpr std::size_t kMaxRawLineBytes = 1048576;

// A session whose client sends nothing for this long between requests is ended, and so is one
// whose request line has not come whole this long after its first byte, as an HTTP/1.1
// connection is: a client stalled half-way through a line, or sending it a byte now and then,
// would otherwise hold its connection, and a place under the listener's bound, for as long as it
// liked.
inline constexpr std::chrono::milliseconds kRawIdleLimit{60'000};

// Serves the session on `stream`, `buffered` holding the bytes already read after the signal,
// forwarding to the Neural API of the family `family_id`, until the client closes it (success)
// or a read or write fails, the client sends no line within `idle_limit` or does not finish one
// within `idle_limit` of its first byte, a reply is not taken within `write_limit`, or a line is
// not UTF-8 or too long (the error).
boost::asio::awaitable<base::Result<void>> serve_raw_jsonrpc(
    core::ipc::IpcStream stream, std::string buffered, std::string family_id,
    std::chrono::milliseconds idle_limit = kRawIdleLimit,
    std::chrono::milliseconds write_limit = host::ClientWaitLimits{}.reply_write);

// {"jsonrpc":"2.0","result":…,"id":…}
boost::json::value jsonrpc_result_reply(boost::json::value id, boost::json::value result);
// {"jsonrpc":"2.0","error":{"code","message"},"id":…}
boost::json::value jsonrpc_error_reply(boost::json::value id, std::int64_t code,
                                       std::string_view message);

// The reply to a request that is not forwarded, from its trimmed line.
boost::json::value handle_raw_jsonrpc_line(std::string_view line);
// The same for the request as the line read.
boost::json::value handle_raw_jsonrpc_request(const boost::json::value& request);

// The reply to a forwarded request: the result of the Neural API of the family `family_id` under
// the caller's id, or -32002 when its socket is missing, or -32603 "Neural API proxy error: {}"
// with the client's failure (an answer it could not read says so, with the cause). The answer is
// read up to `max_response_bytes`, more than the Neural API ever writes; tests lower it.
boost::asio::awaitable<boost::json::value> proxy_to_neural_api(
    std::string family_id, std::string method, boost::json::value params, boost::json::value id,
    std::size_t max_response_bytes = core::ipc::kMaxResponseLineBytes);

}  // namespace halvex::api
