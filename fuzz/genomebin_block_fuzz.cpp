// Any byte string as the data of a genomeBin binary (a 32-bit size prefix and one LZ4 block):
// the decoder refuses it or gives at most the bytes the prefix claims, without ever allocating
// what a hostile prefix claims beyond what the block can decode to; what it gives compresses to
// data that decodes to the same bytes.
#include "packaging/genomebin/genomebin.hpp"
#include "packaging/genomebin/verify.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

namespace gb = halvex::genomebin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto decoded = gb::decompress(input);
  if (!decoded) {
    if (decoded.error().empty()) std::abort();
    return 0;
  }
  std::uint64_t claimed = 0;
  for (int i = 3; i >= 0; --i) claimed = (claimed << 8) | data[i];
  if (decoded->size() > claimed) std::abort();

  auto compressed = gb::compress(*decoded);
  if (!compressed) std::abort();
  auto again = gb::decompress(*compressed);
  if (!again || *again != *decoded) std::abort();
  return 0;
}
