#pragma once

// Small servers for the discovery tests, on a Unix path, an abstract name or TCP port 0, that run
// on the test's own io_context beside the probes. Each accepted connection is served by its own
// run of the handler, which learns the connection's number (0 for the first).

#include "core/ipc/connection.hpp"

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
#include <vector>

namespace halvex::core::socket_discovery::testing {

using Handler = std::function<boost::asio::awaitable<void>(ipc::IpcStream&, std::size_t)>;

class ProbeServer {
 public:
  static std::unique_ptr<ProbeServer> unix_path(boost::asio::io_context& io,
                                                const std::string& path, Handler handler);
  // `name` without "@"; up to 107 bytes.
  static std::unique_ptr<ProbeServer> abstract(boost::asio::io_context& io, const std::string& name,
                                               Handler handler);
  // On 127.0.0.1, at a port the system picks.
  static std::unique_ptr<ProbeServer> tcp(boost::asio::io_context& io, Handler handler);

  ~ProbeServer();

  std::uint16_t port() const { return port_; }
  std::size_t accepted() const;

  struct State;

 private:
  ProbeServer() = default;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// Holds each connection open without a word until the client goes.
Handler stay_silent();
// Closes each connection at once.
Handler close_at_once();
// Connection i reads one line (kept, newline included, in `seen`) and answers `replies[i]` as
// given (the last reply serves every later connection), then closes.
Handler answer(std::vector<std::string> replies,
               std::shared_ptr<std::vector<std::string>> seen = nullptr);

// An abstract name no other test uses, padded with 'x' to `length` bytes when given.
std::string unique_name(std::size_t length = 0);

// A Unix socket file at `path` whose listener is gone: connecting to it is refused.
void make_dead_socket(const std::string& path);

// Runs `task` on `io` until it finishes; servers stay suspended until the next run.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  io.restart();
  boost::asio::co_spawn(io, as_optional(std::move(task)),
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

}  // namespace halvex::core::socket_discovery::testing
