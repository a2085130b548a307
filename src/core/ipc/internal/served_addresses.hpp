#pragma once

// The addresses this process's own servers listen on, exactly as each listener was bound: a
// connection's peer address (getpeername) is the address its listener was bound to, however the
// connection reached it (a link, another spelling of the directory). A peer that is this very
// process at one of these addresses is the gate itself, never a vantle; one at any other address
// (a listener a test makes for a stand-in provider, say) is not the gate. A TCP listener is known
// by its bound address and port: no other process can listen where it listens, and one bound to
// a wildcard address takes a connection to any address of this machine.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace halvex::core::ipc::internal {

// A TCP listener's bound address and port; `takes_ipv4` for an IPv6 wildcard that also takes
// IPv4 connections (one not set to IPv6 alone).
struct ServedPort {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  bool takes_ipv4 = false;

  friend bool operator==(const ServedPort&, const ServedPort&) = default;
};

// Records an address while it lives; move-only.
class ServedAddress {
 public:
  ServedAddress() = default;
  // A Unix socket path as bound.
  explicit ServedAddress(std::string address);
  // The local address of a bound TCP listener; nothing when the system cannot tell it.
  explicit ServedAddress(const boost::asio::ip::tcp::acceptor& listener);
  ServedAddress(ServedAddress&& other) noexcept;
  ServedAddress& operator=(ServedAddress&& other) noexcept;
  ServedAddress(const ServedAddress&) = delete;
  ServedAddress& operator=(const ServedAddress&) = delete;
  ~ServedAddress();

 private:
  void release() noexcept;

  std::variant<std::monostate, std::string, ServedPort> address_;
};

// Whether one of this process's servers listens at `address` (a Unix socket path as bound).
bool is_served_here(std::string_view address);

// Whether `listener` takes a connection to `remote`, an address of this machine and a port.
bool takes_connection(const ServedPort& listener, const boost::asio::ip::tcp::endpoint& remote);

// Whether one of this process's TCP listeners takes a connection to `remote`, an address of
// this machine (a loopback address, or one of its own) and a port.
bool is_served_here(const boost::asio::ip::tcp::endpoint& remote);

}  // namespace halvex::core::ipc::internal
