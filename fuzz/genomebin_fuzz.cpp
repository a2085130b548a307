// Any byte string as a genomeBin file: the reader refuses it with a described error or gives a
// genomeBin that writes to a text that reads as the same genomeBin, and whose verification
// checks every binary, embedded ones included, whatever its LZ4 block and size prefix hold.
#include "packaging/genomebin/genomebin.hpp"
#include "packaging/genomebin/verify.hpp"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace gb = halvex::genomebin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

namespace {

std::size_t binary_count(const gb::GenomeBin& genome) {
  std::size_t count = genome.binaries.size();
  for (const gb::GenomeBin& embedded : genome.embedded_genomes) count += binary_count(embedded);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto genome = gb::from_json_slice(text);
  if (!genome) {
    if (genome.error().message.empty()) std::abort();
    return 0;
  }
  auto written = gb::to_json_pretty(*genome);
  if (!written) std::abort();
  auto again = gb::from_json_slice(*written);
  if (!again || !(*again == *genome)) std::abort();

  auto report = gb::verify(*genome);
  if (!report) return 0;
  if (report->size() != binary_count(*genome)) std::abort();
  for (const auto& [key, check] : *report) {
    if (check.valid != (check.actual_checksum == check.expected_checksum)) std::abort();
  }
  return 0;
}
