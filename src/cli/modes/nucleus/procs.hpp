#pragma once

// The vantle processes of nucleus start: spawning one from its launch command with its output in
// log files, its pid file, the waits for its socket and its health, and the two passes over the
// socket directory made before anything starts (stale clean-up, the scan for running vantles).

#include "base/error_chain.hpp"
#include "host/child_process.hpp"

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::cli {

inline constexpr std::chrono::seconds kVantleSocketWait{10};
inline constexpr std::chrono::milliseconds kVantleSocketPoll{100};
inline constexpr std::chrono::seconds kVantleHealthCallTimeout{2};
// The pauses before the second, third and fourth health attempt.
inline constexpr std::chrono::milliseconds kVantleHealthPauses[] = {
    std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000)};

// "<dir>/<name>-<family>.pid".
std::filesystem::path nucleus_pid_file(const std::filesystem::path& socket_dir,
                                       std::string_view name, std::string_view family_id);

// Starts one vantle: an old socket file at `socket_path` is removed first (only a socket, no
// link followed), the command comes from the launch profiles, the child inherits halvex's
// environment with the command's changes, and its output goes to logs/<name>.stdout.log and
// logs/<name>.stderr.log (directory 0770, files 0660) below `socket_dir`, or to the null device
// with a warning when they cannot be opened. The error is "Failed to spawn {name}" over the
// platform's.
base::Result<host::ChildProcess> spawn_nucleus_vantle(std::string_view name,
                                                      const std::filesystem::path& executable,
                                                      const std::filesystem::path& socket_path,
                                                      std::string_view family_id,
                                                      std::string_view node_id,
                                                      const std::filesystem::path& socket_dir);

// Writes the pid in decimal, no newline, into <name>-<family>.pid; a failure is a warning.
void write_nucleus_pid_file(const std::filesystem::path& socket_dir, std::string_view name,
                            std::string_view family_id, pid_t pid);

// Success once anything exists at `path` (looked at at once, then every 100 ms); the error
// "Socket {path} did not appear within {limit}" when `limit` has passed.
boost::asio::awaitable<base::Result<void>> wait_for_vantle_socket(std::filesystem::path path,
                                                                  std::chrono::nanoseconds limit);

// One probe: "health", then "health.status", 2 s each; any result counts as healthy. The error
// is "Health check RPC failed" over the second call's.
boost::asio::awaitable<base::Result<void>> check_vantle_health(std::filesystem::path socket);

// Up to four probes with pauses of 500 ms, 1 s and 2 s between them.
boost::asio::awaitable<bool> wait_for_vantle_health(std::filesystem::path socket);

// How a spawned vantle came up.
enum class VantleReadiness { Healthy, Unhealthy, NoSocket };

// What follows a successful spawn: the pid file (none without a pid), the socket wait and the
// health wait on `health_socket`, each outcome logged; nothing here fails the start.
boost::asio::awaitable<VantleReadiness> settle_spawned_vantle(std::string name,
                                                              std::optional<pid_t> pid,
                                                              std::filesystem::path socket_dir,
                                                              std::string family_id,
                                                              std::filesystem::path health_socket);

// Creates the socket directory (0770, with missing parents) and removes what an earlier
// VEZERAR left: sockets nobody listens on, each with the pid file of the same stem, and pid
// files whose socket is gone. Only sockets are removed as sockets; no link is followed. Fails
// only when the directory cannot be created.
base::Result<void> cleanup_stale_sockets(const std::filesystem::path& socket_dir);

// The names of this family's vantles that answer a health probe on "<name>-<family>.sock" in
// the directory, in listing order; none when there are none or the directory cannot be read.
boost::asio::awaitable<std::optional<std::vector<std::string>>> detect_running_vantles(
    std::filesystem::path socket_dir, std::string family_id);

}  // namespace halvex::cli
