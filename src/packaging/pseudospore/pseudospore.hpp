#pragma once

// A pseudoSpore directory as a whole: its top-level documents, the loader that reads, checks and
// verifies one before it is ingested, and the BLAKE3 checksum list an emit writes.
//
// Layout (relative to the directory): scope.toml, validation.json, receipts/environment.toml,
// receipts/checksums.blake3, provenance/ferment_transcript.json, README.md, and the data files
// the checksum list names.

#include "packaging/pseudospore/records.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace halvex::pseudospore {

// scope.toml.
struct ScopeDoc {
  ArtifactIdentity artifact;
  std::optional<TargetPaper> target;
  std::vector<PseudoModule> module;  // in document order
  std::optional<EvolutionTiers> evolution;
  std::optional<SourceRef> source;
};

// validation.json.
struct ValidationDoc {
  std::string artifact;
  std::string version;
  std::string date;
  std::vector<ValidationModule> modules;
  std::optional<ValidationSummary> summary;
};

// receipts/environment.toml.
struct EnvironmentDoc {
  std::optional<EnvironmentTable> hardware;
  std::optional<EnvironmentTable> software;
  std::optional<EnvironmentTable> timestamps;
};

enum class SporeStatus { Valid, Invalid };

// What the document checks found. When a core document is missing or does not parse the checks
// stop there, and every document field stays at its empty default.
struct PseudoSporeValidation {
  std::filesystem::path path;
  ScopeDoc scope;
  ValidationDoc validation;
  EnvironmentDoc environment;
  std::vector<ChecksumEntry> checksums;  // in manifest order; empty without a manifest
  FermentTranscript transcript;
  std::vector<std::string> problems;  // in the order found
  SporeStatus status = SporeStatus::Invalid;
};

// Why a directory could not be loaded; `message` is the whole text shown to the user.
struct LoadError {
  enum class Kind {
    NotADirectory,         // "pseudoSpore path is not a directory: {path}"
    Invalid,               // "Invalid pseudoSpore at {path}: {problems joined by "; "}"
    ChecksumVerification,  // "Checksum verification failed for {path}: {problems joined by "; "}"
  };
  Kind kind;
  std::string message;
};

// Lets result<PseudoSpore, LoadError>::value() report the message when a caller insists.
[[noreturn]] void throw_exception_from_error(const LoadError& error,
                                             const boost::source_location& location);

// A checked and verified pseudoSpore, as the ingest hands it on.
struct PseudoSpore {
  std::string scope_id;                  // the artifact's name
  std::filesystem::path source_dir;      // the directory exactly as given
  std::vector<ChecksumEntry> checksums;  // in manifest order, each verified
  boost::json::object manifest;          // name, version, type, date, origin, spring, dataset_id
  std::uint64_t data_file_count = 0;     // the number of checksum entries

  // Reads the documents of `dir`, checks them, and verifies the BLAKE3 digest of every file the
  // checksum list names, however large (it is hashed in pieces). Only reads. A listed path that
  // is absolute, holds "..", leads out of the directory (through a link too) or is not a regular
  // file is never read: it fails as "Cannot verify {path}: {what is wrong}", and only a file that
  // is not there as "Missing file: {path}". Everything below data/, the content handed on with
  // the directory, must be listed too: a file the list leaves out, a link, a FIFO or a device
  // there (data/ itself a link included) fails as "Not covered by the checksums: {path}", so
  // that no content that was not verified is handed on.
  static boost::system::result<PseudoSpore, LoadError> load(const std::filesystem::path& dir);
};

// The document checks of `dir` (the first stage of `PseudoSpore::load`). Never fails.
PseudoSporeValidation validate_pseudospore(const std::filesystem::path& dir);

// The params of "signal.dispatch" that hand a loaded pseudoSpore to the provenance graph:
// {"checksums": [{"blake3", "file"}...], "data_file_count", "manifest", "scope_id",
// "source_dir"}, the members of every object in ascending order of their names. The source
// directory is shown as UTF-8, invalid bytes replaced. Never fails.
boost::json::value build_ingest_envelope(const PseudoSpore& spore);

// The BLAKE3 digest (32 bytes, unkeyed) of `bytes` as 64 lowercase hexadecimal digits.
std::string blake3_hex(std::string_view bytes);

// The files below `dir`, at any depth, in the order the file system lists them. Only real
// directories are entered, never a symbolic link to one, so a link back into the tree cannot make
// the walk endless. Not a directory: an empty list. An error opening or reading any directory
// fails the whole call.
boost::system::result<std::vector<std::filesystem::path>, std::error_code> collect_files(
    const std::filesystem::path& dir);

// The checksum entries of every file below the sub-directories `names` of `base`, sorted by path
// (byte order). Paths are relative to `base`, joined with "/", invalid UTF-8 replaced. A file
// counts when it is, following links, a regular file inside `base`, however large (it is hashed
// in pieces). Never fails: a missing sub-directory adds nothing, one whose listing fails adds
// nothing at all, a file that cannot be read is left out.
std::vector<ChecksumEntry> compute_checksums(const std::filesystem::path& base,
                                             const std::vector<std::string>& names);

// The text of receipts/checksums.blake3: "{hash}  {path}" per entry, joined by "\n", no line end
// after the last; no entries give the empty text.
std::string format_checksums(const std::vector<ChecksumEntry>& entries);

}  // namespace halvex::pseudospore
