#pragma once

// Every reply the HTTP API's transports write has a time limit: a client that stops reading is
// let go once a write of its replies has waited that long, instead of holding its connection,
// and its place under the connection bound, for as long as it likes.

#include "base/error_chain.hpp"
#include "core/ipc/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <chrono>
#include <span>

namespace halvex::api::internal {

// Writes all of `buffers` to `stream` within `limit`. What the socket takes at once goes out
// without a wait (for up to four buffers); only the rest waits, under the limit. Errors: the I/O
// error, or "write timed out" (timed out) when the limit passes first.
boost::asio::awaitable<base::Result<void>> write_within(
    core::ipc::IpcStream& stream, std::span<const boost::asio::const_buffer> buffers,
    std::chrono::nanoseconds limit);

// The same, every byte written through the connection's loop: the write always takes a turn of
// it, as the pieces of a stream do, whose next frame and the watch on the client take turns with
// the write.
boost::asio::awaitable<base::Result<void>> write_waiting(
    core::ipc::IpcStream& stream, std::span<const boost::asio::const_buffer> buffers,
    std::chrono::nanoseconds limit);

}  // namespace halvex::api::internal
