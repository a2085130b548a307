// Any byte string as the distribution's manifest.toml and as its checksums.toml: the manifest
// reader refuses it with a 500 reply or gives a manifest that writes as one JSON text; the
// checksum lookup refuses it with the TOML reader's message, finds nothing or finds one entry.
#include "base/json/read.hpp"
#include "servers/api/genome_dist_tree.hpp"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace api = halvex::api;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = api::parse_dist_manifest(text);
  if (manifest) {
    std::string out;
    api::write_dist_manifest(out, *manifest);
    if (!halvex::json::read(out)) std::abort();
  } else if (manifest.error().status != 500 || manifest.error().code.empty()) {
    std::abort();
  }

  auto entry = api::find_checksum(text, "halvex", "1.2.0", "x86_64");
  if (!entry && entry.error().empty()) std::abort();
  return 0;
}
