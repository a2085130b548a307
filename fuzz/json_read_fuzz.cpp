// Any byte string: the reader either refuses it or gives a value that writes and reads back.
#include "base/json/read.hpp"
#include "base/json/write.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = halvex::json::read_document(
      text,
      halvex::json::ReadOptions{halvex::json::kDefaultMaxBytes, halvex::json::Duplicates::kRecord});
  if (!document) return 0;
  const auto written = halvex::json::to_text(document->value);
  auto again = halvex::json::read(written);
  if (!again || halvex::json::to_text(*again) != written) std::abort();
  return 0;
}
