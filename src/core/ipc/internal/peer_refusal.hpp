#pragma once

// Who a connected Unix peer is, judged once for every connection halvex opens and every probe
// that asks whether a socket has a listener worth talking to: the listener must be this user's or
// root's (unless the user named the endpoint), and must not be this very process serving one of
// its own sockets (unless the caller is a client of that server).

#include <optional>
#include <string>

namespace halvex::core::ipc::internal {

struct PeerRefusal {
  enum class Kind {
    Stranger,  // neither this user's nor root's listener
    Own,       // this very process at one of the sockets its servers bound: the gate itself
  };
  Kind kind;
  // "is served by uid N, not this user", "is this gate's own socket B, not a vantle"
  std::string why;
};

// Why the listener of the connected Unix stream socket `fd` is not to be talked to; none when it
// may be.
std::optional<PeerRefusal> unix_peer_refusal(int fd, bool named_by_user, bool reaches_own_server);

}  // namespace halvex::core::ipc::internal
