/*
 * Computes BLAKE3 checksums for the files below chosen sub-directories and writes them as manifest
 * text. compute_checksums resolves the base directory, lets collect_files walk each named
 * sub-directory, hashes what the walk found and returns entries sorted by path. format_checksums
 * turns such a list into lines. Trouble with one file or sub-directory drops it from the list
 * without an error.
 */
#include "base/encoding.hpp"
#include "base/unicode_text.hpp"
#include "packaging/pseudospore/internal/files.hpp"
#include "packaging/pseudospore/pseudospore.hpp"

#include <blake3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace halvex::pseudospore {

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return base::hex_encode(digest);
}

namespace {

// Depth-first walk that appends to the shared list. The first error ends the whole walk and leaves
// the list partly filled, which is why collect_files returns the error instead of the list.
std::error_code collect_into(const std::filesystem::path& dir,
                             std::vector<std::filesystem::path>& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return ec;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto path = it->path();
    // The entry's own type: a link to a directory is not entered, so a link back into the tree
    // cannot make the walk endless.
    const auto type = it->symlink_status(ec).type();
    if (ec) return ec;
    if (type == std::filesystem::file_type::directory) {
      if (auto nested = collect_into(path, out)) return nested;
    } else {
      out.push_back(path);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends normally and the
  // error surfaces only here.
  return ec;
}

}  // namespace

boost::system::result<std::vector<std::filesystem::path>, std::error_code> collect_files(
    const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // Something that is not a directory gives an empty list, not an error.
  if (!std::filesystem::is_directory(dir, ec)) return files;
  if (auto failed = collect_into(dir, files)) return failed;
  return files;
}

std::vector<ChecksumEntry> compute_checksums(const std::filesystem::path& base,
                                             const std::vector<std::string>& names) {
  std::vector<ChecksumEntry> entries;
  const auto resolved_base = internal::resolved_directory(base);
  if (!resolved_base) return entries;
  for (const auto& name : names) {
    const auto sub = base / name;
    std::error_code ec;
    // A sub-directory whose metadata cannot be read (a missing one too) adds nothing.
    if (std::filesystem::status(sub, ec).type() == std::filesystem::file_type::none || ec) {
      continue;
    }
    auto files = collect_files(sub);
    if (!files) continue;  // a listing that failed part-way counts for nothing
    for (const auto& file : *files) {
      // Hashed in pieces: a file too large to be read whole is listed all the same.
      auto digest = internal::hash_regular_file_inside(*resolved_base, file);
      if (!digest) continue;
      const auto& text = file.native();
      const auto& prefix = base.native();
      std::string relative;
      // Cuts the base off the path: with base /s or /s/, the file /s/data/a.csv becomes
      // data/a.csv. The slash test keeps /s from matching /sx/a. An empty base does not resolve
      // and has returned above, so prefix.back() has a character to read.
      if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
          (prefix.back() == '/' || text[prefix.size()] == '/')) {
        relative = text.substr(prefix.size() + (prefix.back() == '/' ? 0 : 1));
      } else {
        relative = text;
      }
      entries.push_back(ChecksumEntry{std::move(*digest), base::utf8_lossy(relative)});
    }
  }
  // Directories yield entries in no fixed order; sorting makes the list repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const ChecksumEntry& a, const ChecksumEntry& b) { return a.path < b.path; });
  return entries;
}

std::string format_checksums(const std::vector<ChecksumEntry>& entries) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    // The line feed goes between entries, so the text does not end in one and an empty list gives
    // empty text.
    if (i > 0) text.push_back('\n');
    text += entry.hash;
    text += "  ";
    text += entry.path;
  }
  return text;
}

}  // namespace halvex::pseudospore
