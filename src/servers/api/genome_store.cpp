/*
 * Stores genomes as one JSON file per id and keeps recently handled ones in a map bounded by
 * bytes. save writes the file and then fills the map; get tries the map first, then loads the file
 * and fills the map from it. Both go through keep, which changes the map under its lock and hands
 * back what it pushed out, so that check_dropped can look at the files afterwards on the blocking
 * pool. list_all bypasses the map and reads the directory on the caller's thread.
 */
#include "servers/api/genome_store.hpp"

#include "base/asio/blocking.hpp"
#include "base/file_replace.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/plain_name.hpp"
#include "base/unicode_text.hpp"
#include "servers/api/state.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <optional>
#include <system_error>

namespace halvex::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using genomebin::GenomeBin;

std::shared_ptr<spdlog::logger> genome_store_logger() {
  return base::module_logger(base::log_targets::kApiHandlersGenomeState);
}

GenomeStateError codec(const base::ErrorChain& error) {
  return {GenomeStateError::Kind::Codec, error.message()};
}

// What one entry of the map is counted at: the heap its genome holds (binaries as stored, texts,
// nested genomes) and its records, with the id and the map's own bookkeeping.
constexpr std::size_t kEntryOverhead = 256;

// Capacity is counted because that is what the heap block occupies. A short string held inside the
// object itself is counted slightly high.
std::size_t text_bytes(const std::string& text) { return sizeof(std::string) + text.capacity(); }

std::size_t genome_bytes(const GenomeBin& genome) {
  const genomebin::GenomeManifest& manifest = genome.manifest;
  std::size_t bytes = sizeof(GenomeBin) + text_bytes(manifest.name) + text_bytes(manifest.version) +
                      text_bytes(manifest.description) + text_bytes(manifest.created_at) +
                      text_bytes(manifest.format_version) + manifest.architectures.capacity();
  if (manifest.nucleus_atomic) bytes += text_bytes(*manifest.nucleus_atomic);
  for (const std::string& capability : manifest.capabilities) bytes += text_bytes(capability);
  for (const auto& [arch, binary] : genome.binaries) {
    bytes += sizeof(genomebin::CompressedBinary) + binary.data.capacity() + 64;
  }
  // Each nested genome adds its own record size and contents through the recursion.
  for (const GenomeBin& embedded : genome.embedded_genomes) bytes += genome_bytes(embedded);
  return bytes;
}

}  // namespace

base::Result<GenomeBin> load_genome_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // A directory or pipe is refused before it is opened. When the status call itself fails, as for
  // a missing file, from_file is left to report the error.
  if (!ec && !fs::is_regular_file(status)) {
    return base::ErrorChain::because("not a regular file")
        .context(fmt::format("Failed to read: {}", path.string()));
  }
  return genomebin::from_file(path);
}

std::string GenomeStateError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("genome storage I/O: {}", detail);
    case Kind::NotFound:
      return fmt::format("genome not found: {}", detail);
    case Kind::Codec:
      break;
  }
  return fmt::format("genome codec: {}", detail);
}

GenomeState::GenomeState(fs::path storage_dir, std::size_t cache_bytes)
    : storage_dir_(std::move(storage_dir)), genomes_(Cache(cache_bytes)) {}

// Identifies a file's state by device, inode, size and change time in nanoseconds, so 1 s and 5 ns
// becomes 1000000005. Replacing the file or writing to it shows up as a different stamp. None is
// returned when the file cannot be examined.
std::optional<GenomeState::FileStamp> GenomeState::stamp_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileStamp{
      static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
      static_cast<std::int64_t>(status.st_size),
      static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec};
}

GenomeState::Dropped GenomeState::keep(std::string id, std::shared_ptr<const GenomeBin> genome,
                                       std::optional<FileStamp> stamp) {
  // The size is worked out before the lock is taken, as it walks the whole genome.
  const std::size_t bytes = genome_bytes(*genome) + id.size() + kEntryOverhead;
  return genomes_.write([&](Cache& cache) {
    Dropped dropped;
    // The earlier entry goes first, even if the new genome turns out too large to keep; otherwise
    // get would go on serving the old one. It also keeps the same id from being counted twice.
    if (const Cached* held = cache.entries.find(id)) {
      cache.bytes -= held->bytes;
      cache.entries.erase(id);
    }
    // Larger than the whole map: every read of it loads the file, which holds it.
    if (bytes > cache.bound) return dropped;
    // With a bound of 1000, entries of 400 and 500 and a newcomer of 300, dropping the 400 leaves
    // 800 and the loop stops. An oldest entry exists on each pass, because the newcomer alone fits
    // the bound.
    while (cache.bytes + bytes > cache.bound) {
      const auto* oldest = cache.entries.oldest();
      cache.bytes -= oldest->second.bytes;
      // The handle is copied out before the pop, so an evicted genome is not destroyed while the
      // lock is held.
      dropped.emplace_back(oldest->first, oldest->second);
      cache.entries.pop_oldest();
    }
    cache.bytes += bytes;
    cache.entries.insert_or_assign(id, Cached{std::move(genome), bytes, stamp});
    return dropped;
  });
}

void GenomeState::check_dropped(const Dropped& dropped) const {
  for (const auto& [id, cached] : dropped) {
    const fs::path path = genome_path(id);
    // An entry is passed over quietly if the file still has the stamp recorded for it. The first
    // test is needed because a missing stamp and a missing file would otherwise compare equal.
    if (cached.stamp && stamp_of(path) == cached.stamp) continue;
    genome_store_logger()->warn(
        "Genome {} left the in-memory cache, which held its only copy: {} no longer holds it", id,
        path.string());
  }
}

std::vector<std::string> GenomeState::cached_ids() const {
  return genomes_.read([](const Cache& cache) {
    std::vector<std::string> ids;
    for (const auto& [id, cached] : cache.entries) ids.push_back(id);
    return ids;
  });
}

std::size_t GenomeState::cached_bytes() const {
  return genomes_.read([](const Cache& cache) { return cache.bytes; });
}

fs::path GenomeState::genome_path(std::string_view id) const {
  return storage_dir_ / fmt::format("{}.genome", id);
}

bool GenomeState::usable_id(std::string_view id) {
  // The id is checked on its own too, since the suffix turns ".." into "...genome", which no
  // longer looks like a parent directory.
  return base::is_plain_name(id) && base::is_plain_name(fmt::format("{}.genome", id));
}

asio::awaitable<GenomeStateResult<void>> GenomeState::save(std::string id, GenomeBin genome) {
  if (!usable_id(id)) {
    co_return GenomeStateError{GenomeStateError::Kind::Io,
                               fmt::format("genome id is not a single path component: {}", id)};
  }
  const fs::path path = genome_path(id);
  // The file is replaced in one step, so a reader never meets half a genome.
  std::optional<FileStamp> stamp;
  auto write = [&]() -> std::optional<GenomeStateError> {
    auto text = genomebin::to_json_pretty(genome);
    if (!text) return codec(text.error());
    if (const std::error_code ec = base::replace_file(path, *text)) {
      return GenomeStateError{GenomeStateError::Kind::Codec,
                              fmt::format("Failed to write: {}", path.string())};
    }
    stamp = stamp_of(path);
    return std::nullopt;
  };
  auto writing = base::on_blocking_pool(write);  // g++12 temps
  // A failed write returns before keep, so the map still holds whatever it had for this id.
  if (auto failed = co_await std::move(writing)) co_return std::move(*failed);

  // The genome can be moved only now, because the write above used it by reference.
  Dropped dropped = keep(id, std::make_shared<const GenomeBin>(std::move(genome)), stamp);
  genome_store_logger()->info("Saved genome to: {}", path.string());
  if (!dropped.empty()) {
    auto check = [&] { check_dropped(dropped); };
    auto checking = base::on_blocking_pool(check);  // g++12 temps
    co_await std::move(checking);
  }
  co_return GenomeStateResult<void>{};
}

asio::awaitable<GenomeStateResult<GenomeBin>> GenomeState::get(std::string id) {
  const GenomeStateError not_found{GenomeStateError::Kind::NotFound, id};
  if (!usable_id(id)) co_return not_found;
  // Only the handle is taken under the lock; the copy is made after it.
  std::shared_ptr<const GenomeBin> cached = genomes_.write([&](Cache& cache) {
    // The lookup goes through write() because touch works on a mutable Cache, while read() hands
    // out a const one.
    const Cached* found = cache.entries.touch(id);
    return found == nullptr ? nullptr : found->genome;
  });
  // The caller gets its own copy. The shared handle keeps the source alive even if another call
  // evicts it meanwhile.
  if (cached) co_return GenomeBin(*cached);

  const fs::path path = genome_path(id);
  std::optional<FileStamp> stamp;
  // There are three outcomes: nothing when the path has no status, which becomes NotFound; an
  // error when loading fails, which becomes Codec; or the genome.
  auto load = [&]() -> std::optional<base::Result<GenomeBin>> {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) return std::nullopt;
    // Taken before the read: a file replaced while it is read then never counts as holding it.
    stamp = stamp_of(path);
    return load_genome_file(path);
  };
  auto loading = base::on_blocking_pool(load);  // g++12 temps
  std::optional<base::Result<GenomeBin>> loaded = co_await std::move(loading);
  if (!loaded) co_return not_found;
  if (!*loaded) co_return codec(loaded->error());

  auto genome = std::make_shared<const GenomeBin>(std::move(**loaded));
  // keep may decline a genome that is too large, so the local handle is retained for the copy
  // returned below.
  Dropped dropped = keep(id, genome, stamp);
  if (!dropped.empty()) {
    auto check = [&] { check_dropped(dropped); };
    auto checking = base::on_blocking_pool(check);  // g++12 temps
    co_await std::move(checking);
  }
  co_return GenomeBin(*genome);
}

GenomeStateResult<std::vector<std::pair<std::string, GenomeBin>>> GenomeState::list_all() const {
  std::vector<std::pair<std::string, GenomeBin>> listed;
  std::error_code ec;
  (void)fs::status(storage_dir_, ec);
  // A storage directory that does not exist yet gives an empty list rather than an error.
  if (ec) return listed;
  fs::directory_iterator entries(storage_dir_, ec);
  if (ec) return GenomeStateError{GenomeStateError::Kind::Io, ec.message()};
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    // A failed step ends the walk, and what was gathered so far is still returned.
    if (ec) break;
    const fs::path path = storage_dir_ / entries->path().filename();
    if (path.extension() != ".genome") continue;
    // Only the last extension is removed, so "a.b.genome" gives the id "a.b".
    std::string id = path.stem().string();
    if (!base::is_valid_utf8(id)) continue;
    auto genome = load_genome_file(path);
    // One unreadable file is logged and skipped, so it does not hide the others.
    if (!genome) {
      genome_store_logger()->warn("Failed to load genome {}: {}", path.string(),
                                  genome.error().message());
      continue;
    }
    listed.emplace_back(std::move(id), std::move(*genome));
  }
  return listed;
}

GenomeState& genome_state() {
  // Built on the first call, which the language makes thread-safe, and shared by all later
  // callers.
  static GenomeState state(genome_storage_dir());
  return state;
}

}  // namespace halvex::api
