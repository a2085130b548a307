/*
 * Picks the Unix socket where bearer tokens are verified and marks whether the user chose it. Each
 * function reads FERROX_SOCKET for itself, so the mark follows the variable as it stands when the
 * endpoint is made.
 */
#include "host/security_socket.hpp"

#include "host/system_paths.hpp"

#include <cstdlib>

namespace halvex::host {

std::filesystem::path token_verifier_socket() {
  if (const char* value = std::getenv("FERROX_SOCKET")) return std::filesystem::path(value);
  return resolve_runtime_dir() / "ferrox.sock";
}

types::TransportEndpoint token_verifier_endpoint(const std::filesystem::path& socket) {
  types::TransportEndpoint endpoint(types::UnixSocket{socket.string()});
  const char* value = std::getenv("FERROX_SOCKET");
  endpoint.named_by_user = value != nullptr && std::filesystem::path(value) == socket;
  return endpoint;
}

}  // namespace halvex::host
