#pragma once

// A Neural API server record on its own io_context thread, and connection tasks started on one
// end of a socket pair whose other end the test drives with blocking reads that have a time
// limit. The task's own result is kept for the test to inspect.

#include "base/error_chain.hpp"
#include "base/json/read.hpp"
#include "core/ipc/connection.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "servers/neural_api_server/connection/connection.hpp"
#include "servers/neural_api_server/serve/server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace halvex::neural_api_server::test_harness {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One end of a connection, driven by the test with blocking calls.
class PeerEnd {
 public:
  explicit PeerEnd(int fd) : fd_(fd) {}
  PeerEnd(PeerEnd&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}
  PeerEnd& operator=(PeerEnd&&) = delete;
  ~PeerEnd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  void send_bytes(const std::vector<std::uint8_t>& bytes) {
    send(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Shuts the sending side, so that the server sees the end of the stream.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // The next line without its newline; none when the peer closed first. Throws when nothing
  // complete comes within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Exactly `count` bytes; none when the peer closed first.
  std::optional<std::string> read_exact(std::size_t count, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (buffer_.size() < count) {
      if (!fill(deadline)) return std::nullopt;
    }
    std::string out = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return out;
  }

  // True when the peer closed the connection without sending anything more.
  bool closed_without_data(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    return buffer_.empty() && !fill(deadline) && buffer_.empty();
  }

 private:
  // Reads what arrives; false at the end of the stream.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("timed out waiting for the server");
    pollfd waiting{fd_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready == 0) throw std::runtime_error("timed out waiting for the server");
    if (ready < 0) throw std::runtime_error("poll failed");
    char chunk[65536];
    const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0) return false;  // a reset counts as a close
    if (got == 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

// What a connection task function looks like once its server and stream are bound.
using ConnectionTask =
    std::function<asio::awaitable<base::Result<void>>(ServerHandle, core::ipc::IpcStream)>;

class ServerHarness {
 public:
  ServerHarness() : work_(asio::make_work_guard(io_)) {
    auto router = neural_router::NeuralRouter::create(
        "fam", learned_routing::RoutingWeightStore::in_memory(), std::nullopt);
    server_ = NeuralApiServer::create(dir_.path(), "fam", dir_.file("neural-api.sock"), router);
    // A test thread on a loaded machine can take longer than the served windows between two
    // writes; the windows' own expiry is tested where a test narrows them again.
    server_->plain_line_idle_limit = 5s;
    server_->phase3_window = 5s;
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServerHarness() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  ServerHandle server() const { return server_; }
  const test_support::TempDir& dir() const { return dir_; }
  asio::io_context& io() { return io_; }

  // Starts `task` on one end of a new socket pair and returns the other end.
  PeerEnd start(ConnectionTask task) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    asio::local::stream_protocol::socket socket(io_);
    socket.assign(asio::local::stream_protocol(), fds[0]);
    spawn(run_task(std::move(task), server_, core::ipc::IpcStream(std::move(socket))));
    return PeerEnd(fds[1]);
  }

  // Runs `task` on the server's thread; its result is what outcome() returns.
  void spawn(asio::awaitable<base::Result<void>> task) {
    auto done = std::make_shared<std::promise<base::Result<void>>>();
    outcome_ = done->get_future();
    asio::co_spawn(io_, std::move(task),
                   [done](std::exception_ptr error, base::Result<void> outcome) {
                     if (error) {
                       done->set_exception(error);
                     } else {
                       done->set_value(std::move(outcome));
                     }
                   });
  }

  // The started task's result, waited for (bounded).
  base::Result<void> outcome(std::chrono::milliseconds limit = 10s) {
    if (outcome_.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("the connection task did not end");
    }
    return outcome_.get();
  }

 private:
  static asio::awaitable<base::Result<void>> run_task(ConnectionTask task, ServerHandle server,
                                                      core::ipc::IpcStream stream) {
    auto running = task(std::move(server), std::move(stream));
    co_return co_await std::move(running);
  }

  test_support::TempDir dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  ServerHandle server_;
  std::thread thread_;
  std::future<base::Result<void>> outcome_;
};

// A Unix connection task with the given enforcement.
inline ConnectionTask unix_task(bool enforce_zrqn) {
  return [enforce_zrqn](ServerHandle server, core::ipc::IpcStream stream) {
    return handle_connection(std::move(server), std::move(stream), enforce_zrqn);
  };
}

// The JSON of a reply line; a missing or unreadable line fails the test and reads as null.
inline boost::json::value parsed(const std::optional<std::string>& line) {
  EXPECT_TRUE(line.has_value());
  if (!line) return nullptr;
  auto value = json::read(*line);
  EXPECT_TRUE(value.has_value()) << *line;
  return value ? *value : boost::json::value(nullptr);
}

// The signal (0xEC 0x01) a client may send ahead of its first line.
inline const std::string kSignal("\xEC\x01", 2);

// A request line for a method the server does not know, which it answers with an error.
inline std::string request_line(int id) {
  return R"({"jsonrpc":"2.0","method":"no_such_method","id":)" + std::to_string(id) + "}\n";
}

// True when one of the captured lines contains `text`.
inline bool logged(const std::vector<test_logs::LogLine>& lines, std::string_view text) {
  for (const auto& line : lines) {
    if (line.message.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace halvex::neural_api_server::test_harness
