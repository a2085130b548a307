#pragma once

// Whether anyone listens on a Unix socket file, asked by connecting and sending nothing: the
// kernel answers a Unix-domain connect at once, so the question never waits on the peer.

#include <boost/system/result.hpp>

#include <filesystem>

namespace halvex::core::ipc {

// What a connect to a socket path finds.
enum class SocketListener {
  Accepting,  // a server accepts connections there (or its backlog is full, so it is there)
  Stranger,   // a server accepts there that is neither this user's nor root's
  Own,        // this very process serving one of its own sockets there (through a link, say)
  Refusing,   // a socket file nobody listens on any more: its server is gone
  Missing,    // nothing at the path
};

// Connects to the Unix socket at `path` and closes the connection at once, nothing written, having
// judged who accepted it as core/ipc's connect judges a listener halvex found itself; the
// system's error for anything else the connect says (an empty path or one holding a NUL is
// invalid_argument, one too long to connect to filename_too_long). A live server sees a
// connection that ends before a byte.
boost::system::result<SocketListener> probe_socket_listener(const std::filesystem::path& path);

}  // namespace halvex::core::ipc
