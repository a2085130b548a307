#pragma once

// GET /api/v1/capabilities and POST /api/v1/capabilities/discover: which capabilities the
// running vantles offer, and who provides one. Live, the answer comes from the API state's
// discovery; standalone, or when that discovery fails, from the socket directory, each socket
// standing for a vantle with the default capabilities of its name.

#include "core/socket_discovery/composite_discovery.hpp"
#include "servers/api/responses.hpp"
#include "servers/api/route_call.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::api {

// The provider a discovered vantle makes: trust level 3 when it names its family, else 1.
CapabilityProvider provider_of(const core::socket_discovery::DiscoveredVantle& vantle);

// Whether the capability `name` answers a request for `requested`: equal, or `requested`
// followed by "." and more ("crypto" takes "crypto.sign", not "cryptography").
bool capability_matches(std::string_view name, std::string_view requested);

// The catalogue from the socket directory (HALVEX_SOCKET_DIR first): every "*.sock" entry owned
// by this user (extension compared without regard to case, not a Neural API server's) is a
// vantle named by its file name up to the first "-" (the whole file name when it has none; an
// entry starting with "-" is skipped), id its file name without trailing ".sock"s, endpoint
// "unix://" and its path, health "unknown", trust level 1, offering the default capabilities of
// its name. Entries whose name holds `filter` (byte for byte) are kept, sorted by name. Never
// fails: an unreadable directory gives no entries.
std::vector<CapabilityEntry> capabilities_from_sockets(const std::optional<std::string>& filter);

boost::asio::awaitable<HttpResponse> list_capabilities_handler(RouteCall call);
boost::asio::awaitable<HttpResponse> discover_capability_handler(RouteCall call);

}  // namespace halvex::api
