// Any byte string as the capability registry TOML file: the loader refuses it with a described
// error or gives a document; it never crashes, leaks or hangs.
#include "routing/capability_translation/toml_loader.hpp"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace loader = halvex::capability_translation::toml_loader;
  auto doc = loader::parse_registry_doc(text);
  if (!doc && doc.error().description.empty()) std::abort();
  return 0;
}
