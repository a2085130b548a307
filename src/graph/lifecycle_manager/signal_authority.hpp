#pragma once

// Whether halvex may signal the process a record names. A pid in a record may have come from a
// client, an announcement or a discovery; signalling it on that word alone would let anyone who
// can register a vantle have halvex terminate any process of its user. So a pid is signalled only
// when halvex started that process itself, or when it is the process listening on the record's
// socket, as the kernel reports through the peer credentials of a connection to that socket.

#include "graph/lifecycle_manager/managed_vantle.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace halvex::lifecycle_manager {

// The process that put the Unix socket at `path` into listening, from the peer credentials of a
// connection made to it (and closed at once); none when no connection can be made there now.
// Never waits: a listener whose backlog is full counts as unreachable.
std::optional<pid_t> listener_pid(const std::filesystem::path& path);

// True when halvex started the process (`origin`) or `pid` is the listener on `socket_path`;
// never for this very process, whatever a record says.
bool may_signal(pid_t pid, PidOrigin origin, const std::filesystem::path& socket_path);

// True when no process `pid` is left to signal: none exists, it is not ours to signal, or it has
// already ended and waits only to be reaped (a zombie ignores every signal). An ended child of
// halvex is seen without being reaped, so its handle still reaps it and learns its status.
bool process_gone(pid_t pid);

}  // namespace halvex::lifecycle_manager
