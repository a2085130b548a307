#pragma once

// The one rule by which a socket a resolver answered counts for a caller that connects now.

#include "host/internal/path_checks.hpp"
#include "host/listener_owner.hpp"
#include "types/endpoint.hpp"

#include <filesystem>
#include <optional>

namespace halvex::host::internal {

// `endpoint`, at the socket file `path`, when something is there to connect to: the user's word
// (types::TransportEndpoint::named_by_user) whenever anything exists at the path, whoever serves
// it; a derived one only when it is this user's or root's (usable_derived_socket: another user's
// is passed over with a warning). None otherwise.
inline std::optional<types::TransportEndpoint> found_socket(types::TransportEndpoint endpoint,
                                                            const std::filesystem::path& path) {
  if (endpoint.named_by_user ? !exists_at(path) : !usable_derived_socket(path)) {
    return std::nullopt;
  }
  return endpoint;
}

}  // namespace halvex::host::internal
