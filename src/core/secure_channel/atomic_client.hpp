#pragma once

// The atomic client: the JSON-RPC client bound to one vantle endpoint. A client is a small
// record; every call made through it opens its own connection.

#include "types/endpoint.hpp"

#include <chrono>
#include <string>

namespace halvex::core::secure_channel {

// The limit on one whole call until the caller sets its own.
inline constexpr std::chrono::seconds kDefaultCallTimeout{30};

struct AtomicClient {
  // The socket's path when the endpoint is a Unix socket; empty for every other kind.
  std::string socket_path;
  // The limit on one whole call.
  std::chrono::nanoseconds timeout = kDefaultCallTimeout;
  // Where the vantle is reached.
  types::TransportEndpoint endpoint;
};

}  // namespace halvex::core::secure_channel
