#include "routing/neural_router/provider_liveness.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <variant>

namespace halvex::neural_router {

bool socket_present(const types::TransportEndpoint& endpoint) {
  const auto* unix_socket = std::get_if<types::UnixSocket>(&endpoint.address);
  if (unix_socket == nullptr) return true;
  struct stat status {};
  return ::stat(unix_socket->path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

std::size_t present_first(std::vector<types::RegisteredCapability>& providers) {
  if (providers.size() < 2) return providers.size();
  const auto absent = std::stable_partition(providers.begin(), providers.end(),
                                            [](const types::RegisteredCapability& provider) {
                                              return socket_present(provider.endpoint);
                                            });
  return static_cast<std::size_t>(absent - providers.begin());
}

void mark_absent_sockets(std::span<DiscoveredVantle> members) {
  for (auto& member : members) {
    if (member.healthy && !socket_present(member.endpoint)) member.healthy = false;
  }
}

}  // namespace halvex::neural_router
