#pragma once

// Whose listener halvex is about to talk to. A socket file in a directory shared with the socket
// group can be put there by any member of the group, an abstract Unix name can be bound by any
// local account, and so can a free TCP port. What halvex sends a vantle it
// found (seeds, tokens, requests) goes only to a listener of this user or of root; the kernel
// tells the owner, from the peer's credentials or from its socket tables.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace halvex::host {

// The owner of one listener, as far as the kernel could tell.
struct ListenerOwner {
  // None when the kernel did not say (no credentials, no line in the socket tables).
  std::optional<std::uint32_t> uid;
  // The process that listens, where the credentials tell it (Unix sockets only).
  std::optional<std::int32_t> pid;

  // This user or root: the only owners halvex talks to on a listener it found.
  bool trusted() const;
  // "uid 65534", or "an unknown user" when the owner could not be learnt.
  std::string describe() const;
};

// The peer of the connected Unix stream socket `fd`, from its credentials (SO_PEERCRED): the
// process that made the listener listen, and its user.
ListenerOwner unix_peer_owner(int fd);

// Whether `owner` is this very process: the gate reached through one of its own sockets.
bool is_this_process(const ListenerOwner& owner);

// The owner of the TCP listeners on `port`, from /proc/net/tcp and /proc/net/tcp6: the first
// that is neither this user nor root when there is one (a stranger among them taints the port),
// else the first listed; unknown when the tables show no listener there or cannot be read.
ListenerOwner tcp_port_owner(std::uint16_t port);

// Whether a lookup may take the socket file at `path`, a name halvex derived itself: something is
// there (links followed) and it belongs to this user or root. A socket file belongs to the user
// whose process bound it, so this is the owner check of core/ipc's connect made before any
// connect, for the lookups that choose a listener among several names by what exists: another
// user's file, which any member of the socket group may bind at a well-known name, is passed
// over with a warning naming its owner, and the lookup goes on to its next name instead of
// stopping at one that connect would refuse. Connect's check of the listener stays the
// authority. A path the user named is never judged here: whatever is there is theirs to use.
bool usable_derived_socket(const std::filesystem::path& path);

}  // namespace halvex::host
