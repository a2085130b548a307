// Any byte string as the persisted capability registry ("capability-registry.json"): the reader
// refuses it or gives entries that write back to a text that reads as the same entries.
#include "types/registry_records.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = halvex::types::read_registry(text);
  if (!entries) return 0;
  auto written = halvex::types::write_registry(*entries);
  if (!written) return 0;  // a text member that is not UTF-8
  auto again = halvex::types::read_registry(*written);
  if (!again || !(*again == *entries)) std::abort();
  return 0;
}
