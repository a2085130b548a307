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

}  // namespace halvex::core::secure_channel
