/*
 * Builds the JSON object that describes a loaded PseudoSpore to an ingest, with its checksums as
 * an array of small objects.
 */
#include "base/unicode_text.hpp"
#include "packaging/pseudospore/pseudospore.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace halvex::pseudospore {

boost::json::value build_ingest_envelope(const PseudoSpore& spore) {
  boost::json::array checksums;
  checksums.reserve(spore.checksums.size());
  for (const auto& entry : spore.checksums) {
    boost::json::object checksum;
    checksum["blake3"] = entry.hash;
    checksum["file"] = entry.path;
    checksums.emplace_back(std::move(checksum));
  }
  boost::json::object envelope;
  // boost::json::object keeps insertion order, so adding the keys in ascending order also writes
  // them that way.
  envelope["checksums"] = std::move(checksums);
  envelope["data_file_count"] = spore.data_file_count;
  envelope["manifest"] = spore.manifest;
  envelope["scope_id"] = spore.scope_id;
  // A native path may hold bytes that are not UTF-8, which JSON text cannot carry.
  envelope["source_dir"] = base::utf8_lossy(spore.source_dir.native());
  return envelope;
}

}  // namespace halvex::pseudospore
