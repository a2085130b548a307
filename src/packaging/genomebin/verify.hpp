#pragma once

// Verification of a genomeBin: every binary, also those of embedded genomeBins, must decode to
// bytes with the stored BLAKE3 checksum and the stored length. One result per binary.

#include "base/error_chain.hpp"
#include "packaging/genomebin/genomebin.hpp"

#include <boost/system/result.hpp>

#include <map>
#include <span>
#include <string>

namespace halvex::genomebin {

struct BinaryCheck {
  std::string expected_checksum;  // stored checksum, 64 hex digits
  std::string actual_checksum;    // the same digits when valid, "FAILED" when not
  bool valid = false;

  bool operator==(const BinaryCheck&) const = default;
};

// Keyed by architecture label ("X86_64"), or "embedded[i]/<key>" for embedded genomeBins.
using GenomeVerifyReport = std::map<std::string, BinaryCheck>;

// Decodes `data` (4-byte size prefix + one LZ4 block). The output is bounded by what the block can
// decode to, whatever the prefix claims; a failure carries the decoder's message.
boost::system::result<Bytes, std::string> decompress(std::span<const std::uint8_t> data);

// Checks every binary, logging each step; fails only when an embedded genomeBin's check fails.
base::Result<GenomeVerifyReport> verify(const GenomeBin& genome);
// True when every entry of the report is valid (also when it is empty).
base::Result<bool> verify_all_valid(const GenomeBin& genome);

}  // namespace halvex::genomebin
