#pragma once

// One JSON-RPC line exchanged with a server that enforces the secure channel: halvex's own clients
// of the Neural API socket speak what that server demands rather than fail. The connection opens
// with the connection signal and the zrqn handshake; the request then travels as one sealed
// frame each way when session keys were agreed, else as a plain line.

#include "base/error_chain.hpp"
#include "core/ipc/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace halvex::core::secure_channel {

// `line` is the request's JSON text followed by "\n"; the answer is the reply's text. Errors:
// the I/O error, "ZRQN handshake failed for {shown_path}" over the handshake's error, a frame
// that cannot be sealed or opened, or a reply that is not UTF-8. The stream is left open. The
// shown path is taken by value so that the coroutine owns it: callers make that text for the
// call, and a view of it would dangle after the first suspension.
boost::asio::awaitable<base::Result<std::string>> secured_line_exchange(ipc::IpcStream& stream,
                                                                        std::string line,
                                                                        std::string shown_path);

// The same exchange, telling where it failed: Step::Write with nothing_sent while no byte of the
// request went out (the connection signal, the handshake, sealing the frame), Step::Write when
// writing the request failed, Step::Read when the request went out whole and its answer could not
// be read or opened. A client that must say whether its request reached the server asks this one.
boost::asio::awaitable<boost::system::result<std::string, ipc::ExchangeFailure>> secured_line_call(
    ipc::IpcStream& stream, std::string line, std::string shown_path);

}  // namespace halvex::core::secure_channel
