#pragma once

// The socket file path of the vantle an atomic client talks to, for a service name in a family.
// Every call reads the environment and the file system afresh; nothing is cached.

#include "types/endpoint.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace halvex::host {

// "{name}-{family}.sock" in the first usable runtime directory (created when missing), or its
// ".jsonrpc.sock" twin when that exists as this user's or root's (usable_derived_socket). Never
// fails. The directory, first match wins: VANTLE_SOCKET (an existing directory holds the file; any
// other existing file is the result itself; otherwise it is taken as a directory),
// HALVEX_SOCKET_DIR when set and not empty (where this gate's servers were told to put their
// sockets), XDG_RUNTIME_DIR/vellix when XDG_RUNTIME_DIR exists, /run/user/<UID>/vellix and
// /run/user/<owner of /proc/self>/vellix when /run/user/<id> exists, /data/local/tmp/vellix when
// /data/local/tmp exists, and last /tmp/vellix (mode 0700; used only when it belongs to this user
// and others cannot write to it, else /tmp/vellix-<uid> is tried, with a warning).
std::filesystem::path atomic_client_socket_path(std::string_view name, std::string_view family_id);

// The socket atomic_client_socket_path answers, for a caller that connects now, when something is
// there to connect to: the one VANTLE_SOCKET names itself (not a directory to look in) as the
// user's word, whoever listens there (types::TransportEndpoint::named_by_user); else the family's
// file only when it is this user's or root's (usable_derived_socket). None otherwise.
std::optional<types::TransportEndpoint> existing_atomic_client_socket(std::string_view name,
                                                                      std::string_view family_id);

namespace atomic_client_socket_testing {

// The fixed system places atomic_client_socket_path looks at, so that a test can move them into
// its own directory.
struct SystemRoots {
  std::filesystem::path run_user = "/run/user";
  std::filesystem::path proc_self = "/proc/self";
  std::filesystem::path android_tmp = "/data/local/tmp";
  std::filesystem::path tmp = "/tmp";
};

// atomic_client_socket_path with the system places taken from `roots`.
std::filesystem::path atomic_client_socket_path_under(const SystemRoots& roots,
                                                      std::string_view name,
                                                      std::string_view family_id);

}  // namespace atomic_client_socket_testing

}  // namespace halvex::host
