#include "host/security_socket.hpp"

#include "host/system_paths.hpp"

#include <cstdlib>

namespace halvex::host {

std::filesystem::path token_verifier_socket() {
  if (const char* value = std::getenv("FERROX_SOCKET")) return std::filesystem::path(value);
  return resolve_runtime_dir() / "ferrox.sock";
}

bool token_verifier_socket_named_by_user(const std::filesystem::path& socket) {
  const char* value = std::getenv("FERROX_SOCKET");
  return value != nullptr && std::filesystem::path(value) == socket;
}

}  // namespace halvex::host
