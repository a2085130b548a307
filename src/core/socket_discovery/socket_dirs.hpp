#pragma once

// The small fixed conventions discovery needs before it can look anywhere: the runtime
// directory, the socket directory under it, the fallback socket directory, the family's sockets,
// the environment variables that name a vantle's endpoint, and the abstract-socket probe.
// Every call reads the environment and the file system afresh; nothing is remembered.

#include "core/socket_discovery/records.hpp"
#include "host/env_settings.hpp"
#include "types/endpoint.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::core::socket_discovery {

// The sub-directory of the runtime directory that holds the vantle sockets.
inline constexpr std::string_view kSocketSubdir = "vellix";
// The fallback socket directory when none is configured (its sockets lie in it directly).
inline constexpr std::string_view kDefaultFallbackDir = "/tmp/vellix";
// The longest abstract socket name: the address's path field holds 108 bytes, the first of
// which is the zero byte that marks the abstract namespace.
inline constexpr std::size_t kMaxAbstractNameBytes = 107;

// Variable values a caller hands in to be consulted before the process environment.
using EnvOverrides = host::EnvMap;

// The configured runtime directory when it exists, else XDG_RUNTIME_DIR when it is set, valid
// UTF-8 and exists (any kind of file), else none.
std::optional<std::filesystem::path> runtime_dir(const SocketDiscovery& engine);

// The directory that holds this gate's vantle sockets, found the way this gate's servers place
// them: the configured runtime directory's "vellix" when that directory exists; else
// HALVEX_SOCKET_DIR itself when it is set, not empty and exists; else XDG_RUNTIME_DIR/vellix
// when XDG_RUNTIME_DIR exists; else none. The probes that look "in the runtime directory's
// vellix" take this directory.
std::optional<std::filesystem::path> runtime_socket_dir(const SocketDiscovery& engine);

// The configured fallback directory, else "/tmp/vellix"; nothing is tested.
std::filesystem::path fallback_dir(const SocketDiscovery& engine);

// Whether discovery may look inside a fallback directory: one that does not exist is harmless;
// one that exists is used only when it (and a symbolic link in its place) belongs to this user
// and others cannot write to it, since anyone may have made a well-known directory under /tmp
// first. A refused directory is skipped with a warning.
bool fallback_dir_usable(const std::filesystem::path& dir);

// The family's sockets in the runtime socket directory (HALVEX_SOCKET_DIR first, as for every
// lookup of this gate's sockets), or, without one, in the fallback directory when it exists and
// is usable: every entry of this user whose UTF-8 file name ends with "-<family_id>.sock",
// whatever its file type, as full paths sorted ascending, the gate's own sockets left out;
// empty without a directory or when it cannot be read. Nothing is connected.
std::vector<std::filesystem::path> list_family_sockets(const SocketDiscovery& engine);

// NAME of the per-vantle variables: the vantle name upper-cased with every "-" then turned into
// "_" (neural-api gives NEURAL_API).
std::string vantle_env_stem(std::string_view vantle);

// The variable `key`: from `overrides` when they are present, not empty and hold the key (even
// an empty value), else from the process environment (absent when unset or not UTF-8).
std::optional<std::string> env_value(std::string_view key,
                                     const std::optional<EnvOverrides>& overrides);

// The endpoint the environment names for a vantle, first answer wins: NAME_TCP as a TCP
// endpoint (as given, then behind "tcp://"); NAME_ENDPOINT of any kind; then NAME_SOCKET,
// NAME_SOCKET_PATH and HALVEX_NAME_SOCKET, where a Unix path counts only when it exists.
// Nothing is connected.
std::optional<types::TransportEndpoint> env_endpoint(std::string_view vantle,
                                                     const std::optional<EnvOverrides>& overrides);

// The abstract socket name of a vantle in a family: "halvex_<vantle>_<family>".
std::string abstract_socket_name(std::string_view family_id, std::string_view vantle);

// Tries one connection to the vantle's abstract socket "@halvex_<vantle>_<family>", bounded by
// the 500 ms of the other connect probes, and closes it at once without writing. Answers the
// name (without "@" or the leading zero byte) when a listener accepted, none otherwise (also
// for a name longer than 107 bytes, which makes no socket).
boost::asio::awaitable<std::optional<std::string>> probe_abstract_socket(std::string family_id,
                                                                         std::string vantle);

}  // namespace halvex::core::socket_discovery
