#include "host/security_socket.hpp"

#include "host/system_paths.hpp"

#include <cstdlib>

namespace halvex::host {

std::filesystem::path token_verifier_socket() {
  if (const char* value = std::getenv("FERROX_SOCKET")) return std::filesystem::path(value);
  return resolve_runtime_dir() / "ferrox.sock";
}

}  // namespace halvex::host
