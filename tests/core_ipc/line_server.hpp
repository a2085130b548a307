#pragma once

// Small in-process servers for the IPC tests: they listen on a Unix path, an abstract name or
// TCP port 0, and let each test decide byte for byte what a connection receives and sends.
// Servers and clients share one io_context run on the test's thread, so no state needs locks.

#include "core/ipc/connection.hpp"
#include "types/endpoint.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace halvex::core::ipc::testing {

// The server side of one accepted connection.
class ServerConnection {
 public:
  explicit ServerConnection(IpcStream stream) : stream_(std::move(stream)) {}

  // The next line without its newline, exactly as the bytes came; none when the client closed
  // first.
  boost::asio::awaitable<std::optional<std::string>> read_line();
  // Writes the bytes; a failure (the client went away) is ignored.
  boost::asio::awaitable<void> write(std::string_view bytes);
  void close() { stream_.close(); }

 private:
  IpcStream stream_;
  std::string buffer_;
};

using Handler = std::function<boost::asio::awaitable<void>(ServerConnection&)>;

// A listener that serves every accepted connection with its own run of `handler`.
class LineServer {
 public:
  // On the Unix socket at `path`.
  static std::unique_ptr<LineServer> unix_path(boost::asio::io_context& io, const std::string& path,
                                               Handler handler);
  // On the abstract name `name` (without "@"), which may be up to 107 bytes long.
  static std::unique_ptr<LineServer> abstract(boost::asio::io_context& io, const std::string& name,
                                              Handler handler);
  // On 127.0.0.1 at a port the system picks.
  static std::unique_ptr<LineServer> tcp(boost::asio::io_context& io, Handler handler);

  ~LineServer();

  // Where clients reach the server (TCP as a TcpSocket endpoint).
  const types::TransportEndpoint& endpoint() const { return endpoint_; }
  std::uint16_t port() const;
  // Connections accepted so far.
  std::size_t accepted() const;

  struct State;

 private:
  LineServer() = default;
  types::TransportEndpoint endpoint_;
  std::shared_ptr<State> state_;
};

// An abstract name no other test process uses, padded with 'x' to `length` bytes when given.
std::string unique_abstract_name(std::size_t length = 0);

// Runs `task` on `io` until it finishes, then stops `io`: servers stay suspended until the next
// run. An exception of the task is thrown again here, where the test sees it.
template <class T>
boost::asio::awaitable<std::optional<T>> run_to_optional(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  io.restart();
  // Spawned as an optional: the results of the IPC calls have no default value to complete
  // with when the task throws.
  boost::asio::co_spawn(io, run_to_optional(std::move(task)),
                        [&](std::exception_ptr error, std::optional<T> value) {
                          failure = error;
                          out = std::move(value);
                          io.stop();
                        });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::logic_error("the task did not finish");
  return std::move(*out);
}

// Completes once `condition` holds; polls every millisecond, and gives up (failing the test)
// after ten seconds.
boost::asio::awaitable<void> until(std::function<bool()> condition);

// Runs `io` until `condition` holds, as `until` does.
void run_until(boost::asio::io_context& io, std::function<bool()> condition);

}  // namespace halvex::core::ipc::testing
