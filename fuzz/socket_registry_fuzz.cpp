// Any byte string as the socket registry file: the reader refuses it with an error message or
// gives the entries it lists; it never crashes, leaks or hangs.
#include "core/socket_discovery/internal/socket_registry.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto registry = halvex::core::socket_discovery::SocketRegistry::parse(text);
  if (!registry && registry.error().message.empty()) std::abort();
  return 0;
}
