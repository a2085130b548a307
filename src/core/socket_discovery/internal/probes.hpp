#pragma once

// The single tests that discovery runs, one after another, to find where a vantle can be
// reached. Each looks in one kind of place and answers with a DiscoveryResult or nothing; none
// reports an error, and none decides whether it should run (that is the caller's business).
// Two primitive probes test reachability, each bounded by 500 ms; the connection is closed at
// once, nothing is written or read.
//
// The directories are explicit inputs, taken from socket_dirs.hpp:
//   socket_dir   runtime_socket_dir(engine): the runtime directory's "vellix" (or
//                HALVEX_SOCKET_DIR); none when there is no runtime directory;
//   runtime_dir  runtime_dir(engine): parent of the "norvane/manifests" directory;
//   fallback     fallback_dir(engine): used only when fallback_dir_usable says so.

#include "core/socket_discovery/records.hpp"

#include "types/endpoint.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::core::socket_discovery {

// The limit of every connect a probe makes.
inline constexpr std::chrono::milliseconds kProbeConnectLimit{500};

// True when a Unix stream connection to the path succeeds within 500 ms. A path where nothing
// exists answers false at once, without a connect or a log line.
boost::asio::awaitable<bool> probe_unix_socket(std::filesystem::path path);

// True when a TCP connection to the TCP endpoint (name resolution included) succeeds within
// 500 ms, the connect's check of the listener included (core/ipc).
boost::asio::awaitable<bool> probe_tcp(types::TransportEndpoint endpoint);

// NAME_SOCKET, NAME_SOCKET_PATH, HALVEX_NAME_SOCKET of the process environment: the first that
// names an existing path (any kind of file; nothing is connected). Source Environment with the
// variable's name.
std::optional<DiscoveryResult> probe_env_hints(std::string_view vantle);

// In the runtime socket directory: the vantle's default capability sockets "<capability>.sock"
// (connected), then "<vantle>-<family>.sock" and "<vantle>.sock" (existence only, of a file of
// this user's or root's: another user's is passed over with a warning,
// host::usable_derived_socket). Source XdgRuntime; none without a directory.
boost::asio::awaitable<std::optional<DiscoveryResult>> probe_xdg_runtime(
    std::string vantle, std::string family_id, std::optional<std::filesystem::path> socket_dir);

// The same three steps in the fallback directory itself. Source FallbackDir.
boost::asio::awaitable<std::optional<DiscoveryResult>> probe_fallback_dir(
    std::string vantle, std::string family_id, std::filesystem::path fallback);

// "norvane/manifests/<vantle>.json" under the runtime directory (when known), then under the
// fallback directory: the first manifest whose socket connects. Source Manifest, with the
// manifest's capabilities. The files are read on the blocking pool.
boost::asio::awaitable<std::optional<DiscoveryResult>> probe_manifests(
    std::string vantle, std::optional<std::filesystem::path> runtime_dir,
    std::filesystem::path fallback);

// The socket registry file of the runtime socket directory: the first entry for the vantle
// (ASCII case ignored) whose socket connects. Source RegistryFile, with the entry's
// capabilities. A missing, unreadable or invalid file answers none without a log line.
boost::asio::awaitable<std::optional<DiscoveryResult>> probe_socket_registry(
    std::string vantle, std::optional<std::filesystem::path> socket_dir);

// "<capability>.sock" in the runtime socket directory (source XdgRuntime), else in the fallback
// directory (source FallbackDir), each connected. The answer carries no name.
boost::asio::awaitable<std::optional<DiscoveryResult>> probe_capability_socket(
    std::string capability, std::optional<std::filesystem::path> socket_dir,
    std::filesystem::path fallback);

}  // namespace halvex::core::socket_discovery
