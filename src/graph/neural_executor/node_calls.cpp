#include "graph/neural_executor/node_calls.hpp"

#include "base/asio/deadline.hpp"
#include "base/debug_form.hpp"
#include "core/ipc/reply_bound.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>

#include <array>

namespace halvex::neural_executor {

// A node call reads halvex's own Neural API too (a rollback's capability.unregister): every reply
// it writes is one a node call takes.
static_assert(core::ipc::kMaxReplyBytes <= kMaxNodeResponseBytes);

namespace {

// However the call ends, the peer sees our side finished before the stream is closed.
struct CloseOnExit {
  core::ipc::IpcStream& stream;
  ~CloseOnExit() {
    boost::system::error_code ignored;
    if (auto* socket = stream.unix_socket()) {
      socket->shutdown(boost::asio::socket_base::shutdown_send, ignored);
    } else if (auto* socket = stream.tcp_socket()) {
      socket->shutdown(boost::asio::socket_base::shutdown_send, ignored);
    }
    stream.close();
  }
};

}  // namespace

boost::asio::awaitable<base::Result<boost::json::value>> timed_line_call(
    core::ipc::IpcStream stream, std::chrono::nanoseconds timeout, std::string request,
    std::string peer) {
  CloseOnExit closer{stream};
  const std::array<boost::asio::const_buffer, 2> buffers = {boost::asio::buffer(request),
                                                            boost::asio::buffer("\n", 1)};
  // A peer that never takes the request holds the node as surely as one that never answers: the
  // write has the same limit of its own.
  auto writing = stream.write_all(buffers);
  auto sent = co_await base::with_deadline(std::move(writing), timeout);  // g++12 temps
  if (!sent) {
    co_return base::ErrorChain::from_io(
        make_error_code(boost::system::errc::timed_out),
        fmt::format("Write timeout ({}) to {}", base::debug_duration(timeout), peer));
  }
  if (sent->error) co_return base::ErrorChain::from_io(sent->error);

  // The deadline of the response is counted from the end of the write.
  auto read = core::ipc::read_line(stream, kMaxNodeResponseBytes);
  auto line = co_await base::with_deadline(std::move(read), timeout);  // g++12 temps
  if (!line) {
    co_return base::ErrorChain::from_io(
        make_error_code(boost::system::errc::timed_out),
        fmt::format("Read timeout ({}) from {}", base::debug_duration(timeout), peer));
  }
  if (!*line) co_return std::move(line->error());

  json::ReadOptions options;
  options.max_bytes = kMaxNodeResponseBytes + 1;  // the line end counts as white space
  auto parsed = json::read_document(**line, options);
  if (!parsed) {
    co_return base::ErrorChain::from_json(parsed.error().message)
        .context(fmt::format("Invalid JSON response from {}", peer));
  }
  co_return std::move(parsed->value);
}

}  // namespace halvex::neural_executor
