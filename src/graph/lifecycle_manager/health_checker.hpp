#pragma once

// The probes health monitoring runs on a managed vantle: a look at its socket file, and a
// JSON-RPC call of its health method. Neither takes any lock; the caller decides what a result
// means for the record it probed.

#include "base/error_chain.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace halvex::lifecycle_manager {

// The outcome of one probe.
struct HealthCheckResult {
  bool healthy = false;
  // What the probe found, or why it failed.
  std::optional<std::string> message;
  // How long the ping took; absent when only the socket file was looked at.
  std::optional<std::uint64_t> latency_ms;
  // Something exists at the socket path.
  bool socket_exists = false;
  // It is a Unix socket.
  bool socket_valid = false;
  // Whether the ping was answered; absent when no ping was made.
  std::optional<bool> rpc_responsive;

  friend bool operator==(const HealthCheckResult&, const HealthCheckResult&) = default;
};

// The probes: the directory of the vantles' sockets and the bound of each ping attempt.
struct HealthChecker {
  std::filesystem::path socket_dir;
  std::chrono::seconds timeout{5};

  // Looks only at the file at `socket_path` (symbolic links followed), never connects: a Unix
  // socket there is healthy, anything else or nothing is not. Fails only when the file vanishes
  // between the look that found it and the one that reads its type.
  base::Result<HealthCheckResult> check_socket(const std::filesystem::path& socket_path) const;

  // Calls `method` with empty parameters on the vantle at `socket_path`, plainly first and then
  // once through the secure channel, each call bounded by `timeout`. Never fails: a vantle that
  // answers neither way gives an unhealthy result.
  boost::asio::awaitable<HealthCheckResult> ping_vantle(std::filesystem::path socket_path,
                                                        std::string method) const;
};

}  // namespace halvex::lifecycle_manager
