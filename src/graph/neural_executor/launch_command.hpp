#pragma once

// The command line and environment of a vantle launch, built from the vantle's launch profile:
// where its own socket is (or, in TCP-only mode, which loopback address it listens on), whether it
// receives the family id, and where it finds the vantles it talks to.

#include "base/error_chain.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_executor {

// A child process being prepared: the program, its arguments in order, and the variables set on
// top of halvex's own environment (a later setting of a name replaces an earlier one).
struct VantleCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// Tells the vantle of a TCP-only run to listen on `port`: "--port <port>" after the arguments so
// far, and VANTLE_TRANSPORT=tcp and VANTLE_TCP_PORT=<port> among its variables.
void add_tcp_listen(VantleCommand& command, std::uint16_t port);

// What a launch reads of its run's execution context. Every member is required; the lookups may
// suspend for the context's locks and are made one at a time.
struct LaunchContext {
  // Vantles of the run listen on loopback TCP ports instead of Unix sockets.
  bool tcp_only = false;
  // The TCP port recorded for a vantle, if any.
  std::function<boost::asio::awaitable<std::optional<std::uint16_t>>(std::string vantle)>
      tcp_port_for;
  // The socket path of a vantle in this run; a name that is not plain is refused.
  std::function<boost::asio::awaitable<base::Result<std::string>>(std::string vantle)>
      socket_path_for;
};

// A vantle's own listen address on `port`: "127.0.0.1:<port>".
std::string tcp_listen_address(std::uint16_t port);
// The address by which other vantles reach the vantle on `port`: "tcp://127.0.0.1:<port>".
std::string tcp_peer_address(std::uint16_t port);

// Appends to `command` the arguments and variables that `vantle`'s launch profile asks for, with
// `socket_path` as its own socket and `family_id` as the family id; the profiles are read afresh.
// Peers are given by their recorded TCP address in TCP-only mode and by their socket path
// otherwise (also when no port is recorded for them). Nothing fails: a vantle without a profile
// gets the defaults and a warning, and a peer whose socket path is refused is left out with one.
boost::asio::awaitable<void> build_launch_args(VantleCommand& command, std::string vantle,
                                               std::string socket_path, std::string family_id,
                                               const LaunchContext& context);

}  // namespace halvex::neural_executor
