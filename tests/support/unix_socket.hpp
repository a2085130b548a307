#pragma once

#include "support/child_process.hpp"
#include "support/support_error.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::test_support {

using Deadline = std::chrono::steady_clock::time_point;

inline Deadline deadline_in(std::chrono::milliseconds from_now) {
  return std::chrono::steady_clock::now() + from_now;
}

// The raw address of a Unix socket at `where`: a path, or "@name" for an abstract name, which may
// use all 107 bytes the address holds (more than some endpoint types take). Fails, with errno set
// to ENAMETOOLONG, when it does not fit.
struct UnixAddress {
  sockaddr_un address{};
  socklen_t length = 0;
  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&address); }
};
boost::system::result<UnixAddress, SupportError> unix_address(std::string_view where);

// Polls until a connection to the Unix socket at `path` ("@name" for an abstract name) succeeds,
// up to `deadline`. When `child` is given, gives up as soon as that process has ended.
bool wait_for_unix_socket(const std::string& path, Deadline deadline,
                          ChildProcess* child = nullptr);

// A blocking newline-framed client for one connection, with a time limit on every read.
class LineClient {
 public:
  // Connects to the Unix socket at `path` ("@name" for an abstract name); with
  // `connection_signal` the two bytes 0xEC 0x01 are sent first.
  static boost::system::result<LineClient, SupportError> connect_unix(
      const std::string& path, bool connection_signal = false);
  static boost::system::result<LineClient, SupportError> connect_tcp(
      const std::string& host, std::uint16_t port, bool connection_signal = false);

  LineClient(LineClient&& other) noexcept;
  LineClient& operator=(LineClient&& other) noexcept;
  ~LineClient();

  boost::system::result<void, SupportError> send_raw(std::string_view bytes);
  // Sends `text` followed by one newline.
  boost::system::result<void, SupportError> send_line(std::string_view text);
  // The next line without its newline; none when the peer closed the connection first. Fails
  // when nothing complete arrives within `timeout`.
  boost::system::result<std::optional<std::string>, SupportError> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when bytes have come that read_line has not handed out yet (or the peer has closed);
  // never waits.
  bool input_waiting() const;

  // One JSON-RPC 2.0 exchange: sends {"jsonrpc":"2.0","method":...,"params":...,"id":n} and
  // returns the whole parsed answer (not only its result).
  boost::system::result<boost::json::value, SupportError> call(
      std::string_view method, const boost::json::value& params = boost::json::object(),
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  explicit LineClient(int fd) : fd_(fd) {}

  int fd_ = -1;
  std::string buffer_;
  std::int64_t next_id_ = 1;
};

}  // namespace halvex::test_support
