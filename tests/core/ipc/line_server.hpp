#pragma once

// Small in-process servers for the IPC tests: they listen on a Unix path, an abstract name or
// TCP port 0, and let each test decide byte for byte what a connection receives and sends.
// Servers and clients share one io_context run on the test's thread, so no state needs locks.

#include "core/ipc/connection.hpp"
#include "support/io_run.hpp"
#include "support/test_listeners.hpp"
#include "types/endpoint.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvex::core::ipc::testing {

using test_support::run;
using test_support::unique_abstract_name;

// The server side of one accepted connection.
class ServerConnection {
 public:
  explicit ServerConnection(IpcStream& stream) : stream_(stream) {}

  // The next line without its newline, exactly as the bytes came; none when the client closed
  // first.
  boost::asio::awaitable<std::optional<std::string>> read_line();
  // Writes the bytes; a failure (the client went away) is ignored.
  boost::asio::awaitable<void> write(std::string_view bytes);
  // Waits until the client has sent something, reading none of it.
  boost::asio::awaitable<void> wait_readable();
  void close() { stream_.close(); }

 private:
  IpcStream& stream_;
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

  // Where clients reach the server (TCP as a TcpSocket endpoint).
  const types::TransportEndpoint& endpoint() const { return endpoint_; }
  std::uint16_t port() const { return server_->port(); }
  // Connections accepted so far.
  std::size_t accepted() const { return server_->accepted(); }

 private:
  LineServer(types::TransportEndpoint endpoint, std::unique_ptr<test_support::StreamServer> server)
      : endpoint_(std::move(endpoint)), server_(std::move(server)) {}

  types::TransportEndpoint endpoint_;
  std::unique_ptr<test_support::StreamServer> server_;
};

// Completes once `condition` holds; polls every millisecond, and gives up (failing the test)
// after ten seconds.
boost::asio::awaitable<void> until(std::function<bool()> condition);

// Runs `io` until `condition` holds, as `until` does.
void run_until(boost::asio::io_context& io, std::function<bool()> condition);

// The request the IPC tests send: `health` with id 1.
inline types::JsonRpcRequest health_request(boost::json::value params = boost::json::object()) {
  types::JsonRpcRequest request;
  request.method = "health";
  request.params = std::move(params);
  request.id = boost::json::value(1);
  return request;
}

// The request as it goes on the wire, without the newline.
inline std::string text_of(const types::JsonRpcRequest& request) {
  std::string text;
  request.serialize(text);
  return text;
}

}  // namespace halvex::core::ipc::testing
