#include "core/serving/caller_link.hpp"

#include <poll.h>

#include <cerrno>

namespace halvex::core::serving {

bool CallerLink::gone() const {
  if (descriptor_ < 0) return false;
  // A Unix socket hangs up only once the client has closed its end; a client that shut down
  // sending shows read-hang-up alone. TCP shows read-hang-up on the client's close as on a
  // half-close, and hang-up only after a reset.
  const short leaving = transport_ == Transport::Unix ? 0 : POLLRDHUP;
  pollfd look{descriptor_, static_cast<short>(POLLRDHUP), 0};
  int ready = 0;
  do {
    ready = ::poll(&look, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  return (look.revents & (POLLHUP | POLLERR | POLLNVAL | leaving)) != 0;
}

}  // namespace halvex::core::serving
