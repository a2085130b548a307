#pragma once

// The genome endpoints' store: one "{id}.genome" file per genome in the store directory, holding
// the genomeBin's pretty JSON, and an in-memory map of the genomes saved or read lately, in front
// of those files. While an id is in the map, reads of it are answered from the map whatever
// happens to the file.
//
// The map is bounded in bytes (kGenomeCacheBytes): past the bound the genomes used least recently
// leave it, and a later read of one loads its file again. What the map holds was always written
// to, or read from, its file; only a genome whose file was removed or replaced since then is held
// nowhere else, and such a genome leaving the map is told in a warning. A genome larger than the
// whole bound is not kept in the map: every read of it loads its file.
//
// Ids name files, so an id must be a single path component (not empty, no "/" or "\", not "."
// or ".."); anything else is refused before any file is touched. The map's lock is held only
// for a lookup or an insert, never while a file is read or written; file work runs on the
// blocking pool.

#include "base/guarded.hpp"
#include "base/lru_map.hpp"
#include "packaging/genomebin/genomebin.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The bytes of genomes the map keeps at most: their binaries as stored (compressed), their texts,
// and a share for each entry's own records.
inline constexpr std::size_t kGenomeCacheBytes = 256 * 1024 * 1024;

class GenomeState {
 public:
  explicit GenomeState(std::filesystem::path storage_dir,
                       std::size_t cache_bytes = kGenomeCacheBytes);
  GenomeState(const GenomeState&) = delete;
  GenomeState& operator=(const GenomeState&) = delete;

  const std::filesystem::path& storage_dir() const { return storage_dir_; }

  // The store directory joined with "{id}.genome".
  std::filesystem::path genome_path(std::string_view id) const;

  // Whether `id` can name a genome of the store: a plain name whose file name, "{id}.genome", is
  // one too (so at most 248 bytes). Every route asks this one rule of an id before the store's
  // directory is looked at, so that an id names a genome alike at each of them.
  static bool usable_id(std::string_view id);

  // Replaces the genome's file in one step (the store directory must exist; it is not made
  // here), then puts it into the map. Io for an unusable id (usable_id); Codec "Failed to write:
  // {path}" when the file cannot be written; either way the map is unchanged.
  boost::asio::awaitable<GenomeStateResult<void>> save(std::string id, genomebin::GenomeBin genome);

  // A copy of the genome: from the map (where it becomes the most recently used), else loaded
  // from its file and added to the map. NotFound for an unusable id (usable_id) or a file whose
  // status cannot be read; Codec for a file that cannot be read or is not a genomeBin.
  boost::asio::awaitable<GenomeStateResult<genomebin::GenomeBin>> get(std::string id);

  // The ids in the map, the most recently used first, and the bytes they are counted at.
  std::vector<std::string> cached_ids() const;
  std::size_t cached_bytes() const;

  // Every "{id}.genome" file of the directory that loads, in the directory's order; the map is
  // neither read nor changed. A missing directory gives an empty list; a file that does not load
  // is skipped with a warning. Blocking: reads every file in full.
  GenomeStateResult<std::vector<std::pair<std::string, genomebin::GenomeBin>>> list_all() const;

 private:
  // What identifies the content of a genome's file: the file's identity, size and change time
  // when the map took the genome from it or wrote it there. None: the file could not be seen.
  struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  struct Cached {
    std::shared_ptr<const genomebin::GenomeBin> genome;
    std::size_t bytes = 0;
    std::optional<FileStamp> stamp;
  };
  struct Cache {
    explicit Cache(std::size_t bound) : bound(bound) {}
    std::size_t bound;
    std::size_t bytes = 0;
    // Counted by bytes, not entries.
    base::LruMap<std::string, Cached> entries{std::numeric_limits<std::size_t>::max()};
  };
  using Dropped = std::vector<std::pair<std::string, Cached>>;

  static std::optional<FileStamp> stamp_of(const std::filesystem::path& path);
  // Puts the genome into the map as the most recently used entry (replacing one under the id) and
  // returns the entries that left it to make room. Not kept when larger than the whole bound.
  Dropped keep(std::string id, std::shared_ptr<const genomebin::GenomeBin> genome,
               std::optional<FileStamp> stamp);
  // Looks whether the files of the genomes that left the map still hold them, and warns of each
  // one whose file does not: the map held its last copy. Blocking.
  void check_dropped(const Dropped& dropped) const;

  std::filesystem::path storage_dir_;
  base::Guarded<Cache> genomes_;
};

// The process-wide store of the genome endpoints over genome_storage_dir(), made on the first
// call (nothing is read or created then) and kept until the process ends.
GenomeState& genome_state();

}  // namespace halvex::api
