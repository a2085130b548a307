#pragma once

// The envelope in which the nucleus ingest command hands a loaded pseudoSpore to the running
// Neural API: the params of "signal.dispatch" with the signal "nest.ingest_spore".

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halvex::cli {

// One data file of a pseudoSpore and its BLAKE3 digest (hex).
struct SporeChecksum {
  std::string file;
  std::string blake3;
};

// A pseudoSpore as loaded from its directory.
struct LoadedPseudoSpore {
  std::string scope_id;  // the artifact name
  std::filesystem::path source_dir;
  std::vector<SporeChecksum> checksums;  // in the pseudoSpore's own order
  boost::json::value manifest;
  std::uint64_t data_file_count = 0;
};

// {"checksums": [{"blake3", "file"}...], "data_file_count", "manifest", "scope_id",
// "source_dir"}. The members are inserted in ascending order of their names, the order in which
// free-form JSON objects are written; the manifest is a deep copy. Never fails.
boost::json::value build_ingest_envelope(const LoadedPseudoSpore& spore);

}  // namespace halvex::cli
