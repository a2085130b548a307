#pragma once

// The short exchanges protocol escalation has with vantles on their JSON-RPC sockets: one new
// connection, one request line, one reply line, then the connection closes. The messages are
// the query "rpc.tarpc_endpoint" to a target and the notices "rpc.escalate_to" and
// "rpc.fallback_to_json_rpc" to a source.

#include "base/error_chain.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::protocol_escalation {

// The whole exchange (connect, request, reply) must end within this time: a hung vantle holds
// an escalation, a fallback or a monitoring pass up by at most this much per message.
inline constexpr std::chrono::seconds kEscalationRpcLimit{5};

// {"jsonrpc":"2.0","method":…,"params":…,"id":id}, members in that order. The params' members
// must already be in ascending key order: they are written as they stand.
boost::json::value escalation_request(std::string_view method, boost::json::object params,
                                      std::uint64_t id);

// The three messages, their params in ascending key order.
boost::json::value tarpc_endpoint_query(std::uint64_t id);
boost::json::value escalate_to_notice(std::string_view target,
                                      const std::optional<std::string>& tarpc_socket,
                                      const std::vector<std::string>& services, std::uint64_t id);
boost::json::value fallback_notice(std::string_view target, std::string_view reason,
                                   std::uint64_t id);

// Sends `request` to the vantle at `socket_path` and returns its reply as a JSON object with
// "error", "id", "jsonrpc" and "result" (the last only when not null). A JSON-RPC error in the
// reply is a reply, not a failure. Failures: "Failed to parse JSON-RPC request" (not a request),
// "Response timeout (>5s)", or the IPC client's own ("Failed to connect to unix://…", an
// unreadable or overlong reply line, …).
boost::asio::awaitable<base::Result<boost::json::value>> escalation_rpc_call(
    std::string socket_path, boost::json::value request);

// The text of a notice's "error" member: its "message" when that is a text, else
// "Unknown error"; none when the reply has no "error" member.
std::optional<std::string> notice_error(const boost::json::value& reply);

}  // namespace halvex::protocol_escalation
