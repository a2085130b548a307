#pragma once

// The genome endpoints' store: one "{id}.genome" file per genome in the store directory, holding
// the genomeBin's pretty JSON, and an in-memory map of the genomes saved or read since the
// process started, in front of those files. The map is only ever added to: once an id is in it,
// reads of that id are answered from it whatever happens to the file.
//
// Ids name files, so an id must be a single path component (not empty, no "/" or "\", not "."
// or ".."); anything else is refused before any file is touched. The map's lock is held only
// for a lookup or an insert, never while a file is read or written; file work runs on the
// blocking pool.

#include "base/guarded.hpp"
#include "packaging/genomebin/genomebin.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvex::api {

struct GenomeStateError {
  enum class Kind { Io, NotFound, Codec };
  Kind kind = Kind::Io;
  // Io: the I/O error's text; NotFound: the id; Codec: the outermost message of the
  // genomeBin library's error.
  std::string detail;

  // "genome storage I/O: {}", "genome not found: {}" or "genome codec: {}".
  std::string message() const;
};

template <class T>
using GenomeStateResult = boost::system::result<T, GenomeStateError>;

// Reads and parses a genomeBin file ("Failed to read: {path}" when it cannot be read). Only a
// regular file, symbolic links followed, is opened: anything else counts as unreadable, since a
// FIFO or a device could hold the reader for ever. Blocking.
base::Result<genomebin::GenomeBin> load_genome_file(const std::filesystem::path& path);

class GenomeState {
 public:
  explicit GenomeState(std::filesystem::path storage_dir) : storage_dir_(std::move(storage_dir)) {}
  GenomeState(const GenomeState&) = delete;
  GenomeState& operator=(const GenomeState&) = delete;

  const std::filesystem::path& storage_dir() const { return storage_dir_; }

  // The store directory joined with "{id}.genome".
  std::filesystem::path genome_path(std::string_view id) const;

  // Replaces the genome's file in one step (the store directory must exist; it is not made
  // here), then puts a copy into the map. Io for an unusable id; Codec "Failed to write: {path}"
  // when the file cannot be written; either way the map is unchanged.
  boost::asio::awaitable<GenomeStateResult<void>> save(std::string id, genomebin::GenomeBin genome);

  // A copy of the genome: from the map, else loaded from its file and added to the map.
  // NotFound for an unusable id or a file whose status cannot be read; Codec for a file that
  // cannot be read or is not a genomeBin.
  boost::asio::awaitable<GenomeStateResult<genomebin::GenomeBin>> get(std::string id);

  // Every "{id}.genome" file of the directory that loads, in the directory's order; the map is
  // neither read nor changed. A missing directory gives an empty list; a file that does not load
  // is skipped with a warning. Blocking: reads every file in full.
  GenomeStateResult<std::vector<std::pair<std::string, genomebin::GenomeBin>>> list_all() const;

 private:
  std::filesystem::path storage_dir_;
  base::Guarded<std::unordered_map<std::string, genomebin::GenomeBin>> genomes_;
};

// The process-wide store of the genome endpoints over genome_storage_dir(), made on the first
// call (nothing is read or created then) and kept until the process ends.
GenomeState& genome_state();

}  // namespace halvex::api
