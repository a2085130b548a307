#pragma once

// Finding where a vantle listens: the family id used for discovery and the socket file path that
// belongs to a service name in a family. AtomicClient::discover is defined beside them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::core::secure_channel {

// The explicit value when given, else FAMILY_ID, else NODE_FAMILY_ID (an empty value counts as
// set), else "default".
std::string family_id_for_discovery(std::optional<std::string> explicit_family_id = {});

// "{name}-{family}.sock" in the first usable runtime directory (created when missing), or its
// ".jsonrpc.sock" twin when that exists. Never fails. The directory, first match wins:
// VANTLE_SOCKET (an existing directory holds the file; any other existing file is the result
// itself; otherwise it is taken as a directory), HALVEX_SOCKET_DIR when set and not empty (where
// this gate's servers were told to put their sockets), XDG_RUNTIME_DIR/vellix when
// XDG_RUNTIME_DIR exists, /run/user/<UID>/vellix and /run/user/<owner of /proc/self>/vellix when
// /run/user/<id> exists, /data/local/tmp/vellix when /data/local/tmp exists, and last
// /tmp/vellix (mode 0700; used only when it belongs to this user and others cannot write to it,
// else /tmp/vellix-<uid> is tried, with a warning).
std::filesystem::path resolve_vantle_socket_path(std::string_view name, std::string_view family_id);

namespace atomic_discovery_testing {

// The fixed system places resolve_vantle_socket_path looks at, so that a test can move them into
// its own directory.
struct SystemRoots {
  std::filesystem::path run_user = "/run/user";
  std::filesystem::path proc_self = "/proc/self";
  std::filesystem::path android_tmp = "/data/local/tmp";
  std::filesystem::path tmp = "/tmp";
};

// resolve_vantle_socket_path with the system places taken from `roots`.
std::filesystem::path resolve_vantle_socket_path_under(const SystemRoots& roots,
                                                       std::string_view name,
                                                       std::string_view family_id);

}  // namespace atomic_discovery_testing

}  // namespace halvex::core::secure_channel
