/*
 * Turns a file into a sequence of chunks: a read of zero bytes marks the end, after which the
 * descriptor is closed and later calls return nothing without reading.
 */
#include "servers/api/file_body.hpp"

#include "base/asio/blocking.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace halvex::api {

boost::asio::awaitable<std::optional<std::string>> FileChunkStream::next_frame() {
  if (done_) co_return std::nullopt;
  const int fd = file_.get();
  auto reading = base::on_blocking_pool([fd]() -> std::pair<std::string, std::error_code> {
    std::string chunk(kFileBodyChunk, '\0');
    for (;;) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n >= 0) {
        chunk.resize(static_cast<std::size_t>(n));
        return {std::move(chunk), {}};
      }
      // A read interrupted by a signal is retried. Any other errno is captured here, on the pool
      // thread, because errno is per thread.
      if (errno != EINTR) return {std::string(), std::error_code(errno, std::system_category())};
    }
  });
  auto [chunk, error] = co_await std::move(reading);
  if (error) throw std::system_error(error, read_failure_);
  if (chunk.empty()) {
    done_ = true;
    file_.reset();
    co_return std::nullopt;
  }
  co_return std::move(chunk);
}

}  // namespace halvex::api
