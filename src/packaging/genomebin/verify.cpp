#include "packaging/genomebin/verify.hpp"

namespace halvex::genomebin {

boost::system::result<Bytes, std::string> decompress(std::span<const std::uint8_t>) {
  return std::string("genomeBin support is not built");
}
base::Result<GenomeVerifyReport> verify(const GenomeBin&) {
  return base::ErrorChain::because("genomeBin support is not built");
}
base::Result<bool> verify_all_valid(const GenomeBin&) {
  return base::ErrorChain::because("genomeBin support is not built");
}

}  // namespace halvex::genomebin
