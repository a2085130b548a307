#pragma once

// Finding where a vantle listens: the family id used for discovery. AtomicClient::discover is
// defined beside it; the socket file path an atomic client's vantle has in a family is
// host/atomic_client_socket.hpp's.

#include <optional>
#include <string>

namespace halvex::core::secure_channel {

// The explicit value when given, else FAMILY_ID, else NODE_FAMILY_ID (an empty value counts as
// set), else "default".
std::string family_id_for_discovery(std::optional<std::string> explicit_family_id = {});

}  // namespace halvex::core::secure_channel
