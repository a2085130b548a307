#pragma once

// Starting a vantle chosen by capability from a graph node: the capability's default provider is
// found, its executable looked up, its command line and environment built, the process started
// and its endpoint awaited briefly. The outcome is described in the node's output; only a
// malformed node fails.
//
// The run's own state (socket assignment, TCP ports, launch profiles) and the process machinery
// belong to the graph executor; they reach this code through VantleRunContext and VantleSpawner,
// so that nothing here depends on the executor.

#include "base/error_chain.hpp"
#include "graph/neural_executor/launch_command.hpp"
#include "graph/neural_executor/run_binary_search.hpp"
#include "graph/neural_graph/graph.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::neural_executor {

// The operations of the graph run that a start uses. Every member is required.
struct VantleRunContext {
  // The variables of the run; binary discovery reads HALVEX_DUVIDAV_BIN_DIR from here.
  RunEnvironment environment;
  // Vantles of this run listen on TCP instead of Unix sockets.
  bool tcp_only = false;

  // The socket path assigned to the vantle in this run (assigned on first use); a name that is
  // not plain is refused.
  std::function<boost::asio::awaitable<base::Result<std::string>>(std::string vantle_name)>
      socket_path_for;
  // The next free TCP port of the run.
  std::function<std::uint16_t()> allocate_tcp_port;
  // Records the vantle's TCP port where the launch arguments and later nodes find it.
  std::function<boost::asio::awaitable<void>(std::string vantle_name, std::uint16_t port)>
      record_tcp_port;
  // Appends the vantle's launch-profile arguments and variables to `command`.
  std::function<boost::asio::awaitable<void>(std::string vantle_name, std::string socket_path,
                                             std::string family_id, VantleCommand& command)>
      build_launch_args;
  // Replaces each "${NAME}" in a configured value from halvex's environment.
  std::function<std::string(std::string_view text)> expand_env_references;
  // Whether 127.0.0.1:port accepts a connection within `attempts` tries 100 ms apart.
  std::function<boost::asio::awaitable<bool>(std::uint16_t port, std::uint32_t attempts)>
      wait_for_tcp_port;
};

// Starts `command` as a child of halvex: working directory, environment (with command.env on
// top) and standard input inherited, standard output and standard error forwarded line by line
// to the log under the vantle's name, the child left running on its own. The child's process
// id, or an error whose message is the operating system's reason.
using VantleSpawner = std::function<base::Result<std::uint32_t>(const VantleCommand& command,
                                                                std::string_view vantle_name)>;

// Checks every 100 ms, up to `attempts` times, whether something exists at `path` (symbolic
// links followed); the first check comes before any pause.
boost::asio::awaitable<bool> wait_for_socket_path(std::filesystem::path path,
                                                  std::uint32_t attempts);

// The graph-node handler for "start"/"vantle_start" nodes that name a capability. Fails only with
// "Missing vantle.by_capability" or "Missing operation", and when the run offers no way to start
// the process (an empty `spawner` or a missing context operation): that is an error of the node,
// never reported as a start. Every other outcome is a result object:
//   no provider:        "capability", "error", "started"
//   no executable:      "capability", "error", "started", "vantle"
//   no socket path:     "capability", "error", "started", "vantle"
//   spawn failed:       "capability", "error", "started", "vantle"
//   endpoint not seen:  "capability", "family_id", "mode", "pid", "socket", "socket_confirmed",
//                       "started", "vantle", "warning"
//   endpoint seen:      the same with "tcp_port" (null unless TCP-only) and without "warning"
boost::asio::awaitable<base::Result<boost::json::value>> start_vantle_by_capability(
    neural_graph::GraphNode node, VantleRunContext& context, VantleSpawner spawner);

}  // namespace halvex::neural_executor
