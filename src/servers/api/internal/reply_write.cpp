/*
 * Sends a reply's buffers under a time limit, by two routes. write_within first offers up to four
 * buffers to the socket without waiting, then hands what is left to write_waiting, which runs the
 * write against a deadline. A failed first attempt returns its error and nothing more is tried.
 */
#include "servers/api/internal/reply_write.hpp"

#include "base/asio/deadline.hpp"

#include <boost/asio/error.hpp>

#include <array>
#include <cstddef>

namespace halvex::api::internal {

namespace asio = boost::asio;

asio::awaitable<base::Result<void>> write_waiting(core::ipc::IpcStream& stream,
                                                  std::span<const asio::const_buffer> buffers,
                                                  std::chrono::nanoseconds limit) {
  auto writing = stream.write_all(buffers);
  auto bounded = co_await base::with_deadline(std::move(writing), limit);
  // An empty `bounded` means the limit passed; otherwise it holds the write's own outcome.
  if (!bounded) co_return base::ErrorChain::from_io(asio::error::timed_out, "write timed out");
  if (bounded->error) co_return base::ErrorChain::from_io(bounded->error);
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> write_within(core::ipc::IpcStream& stream,
                                                 std::span<const asio::const_buffer> buffers,
                                                 std::chrono::nanoseconds limit) {
  constexpr std::size_t kMostBuffers = 4;
  if (buffers.size() > kMostBuffers) co_return co_await write_waiting(stream, buffers, limit);
  const auto at_once = stream.write_now(buffers);
  if (at_once.error) co_return base::ErrorChain::from_io(at_once.error);
  // What the socket did not take at once.
  std::array<asio::const_buffer, kMostBuffers> rest;
  std::size_t pieces = 0;
  // `skip` counts written bytes not yet matched to a buffer. With sizes 10, 20, 30 and 15 written,
  // the first is dropped, the second starts at byte 5 and the third goes whole.
  std::size_t skip = at_once.written;
  for (const auto& buffer : buffers) {
    if (skip >= buffer.size()) {
      skip -= buffer.size();
      continue;
    }
    rest[pieces++] = buffer + skip;
    skip = 0;
  }
  if (pieces == 0) co_return base::Result<void>{};
  co_return co_await write_waiting(stream, std::span(rest.data(), pieces), limit);
}

}  // namespace halvex::api::internal
