#pragma once

// Listeners for the small in-test servers, of the three kinds the runtime's clients reach (a Unix
// socket file, an abstract name, TCP on 127.0.0.1), and a server that hands each connection they
// accept to the test's own script. Everything runs on the io_context given, which the tests run
// on their own thread, so no state needs locks.

#include "core/ipc/connection.hpp"
#include "support/support_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace halvex::test_support {

using UnixAcceptor = boost::asio::local::stream_protocol::acceptor;
using TcpAcceptor = boost::asio::ip::tcp::acceptor;

// Listens at `where`: a path (its directory must exist, and nothing may be there yet) or "@name"
// for an abstract name of up to 107 bytes.
boost::system::result<UnixAcceptor, SupportError> listen_unix(boost::asio::io_context& io,
                                                              std::string_view where);
// Listens on 127.0.0.1 at `port`; 0 lets the system pick. Fails when the port is taken.
boost::system::result<TcpAcceptor, SupportError> listen_tcp(boost::asio::io_context& io,
                                                            std::uint16_t port = 0);

// A Unix socket file at `path` that refuses connections: bound, then closed without removing the
// file. Throws, failing the test, when it cannot be made.
void make_dead_socket(const std::filesystem::path& path);

// An abstract name (or family id) no other test process uses, padded with 'x' to `length` bytes
// when given.
std::string unique_abstract_name(std::size_t length = 0);

// The script a server runs for one accepted connection, which learns the connection's number (0
// for the first). The server closes the stream once the script is done.
using ConnectionHandler =
    std::function<boost::asio::awaitable<void>(core::ipc::IpcStream&, std::size_t)>;

// A listener that serves every accepted connection with its own run of its handler.
class StreamServer {
 public:
  // On the Unix socket at `path`.
  static std::unique_ptr<StreamServer> unix_path(boost::asio::io_context& io,
                                                 const std::string& path,
                                                 ConnectionHandler handler);
  // On the abstract name `name` (without "@"), which may be up to 107 bytes long.
  static std::unique_ptr<StreamServer> abstract(boost::asio::io_context& io,
                                                const std::string& name, ConnectionHandler handler);
  // On 127.0.0.1 at a port the system picks.
  static std::unique_ptr<StreamServer> tcp(boost::asio::io_context& io, ConnectionHandler handler);

  // Starts accepting on a listener made elsewhere, on the listener's io_context.
  StreamServer(UnixAcceptor acceptor, ConnectionHandler handler);
  StreamServer(TcpAcceptor acceptor, ConnectionHandler handler);
  // Stops accepting; a connection being served goes on.
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // The TCP port listened on; 0 for a Unix socket.
  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  std::size_t accepted() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace halvex::test_support
