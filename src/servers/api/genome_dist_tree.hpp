#pragma once

// The genome distribution tree: a directory from which vantle binaries are served by name,
// version and architecture, and its two index files.
//
//   ROOT/manifest.toml                      what is distributed (read by load_dist_manifest)
//   ROOT/checksums.toml                     [vantle.version.arch] sha256 / size
//   ROOT/vantles/V/vX/V-A                   the binary of vantle V, version X, architecture A
//
// Nothing is cached: every request finds the root and reads the index files again, so an
// operator may replace the tree while the server runs. The tree is only ever read.

#include "servers/api/http_message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::api {

// The error side of every distribution route: a status with {"error", "code"}.
struct DistErrorReply {
  unsigned status = 500;
  std::string error;
  std::string code;
};

// The reply's status with the compact JSON body {"error","code"}.
HttpResponse error_reply_into_response(const DistErrorReply& reply);

// 503 "Genome distribution not configured" / GENOMEBIN_NOT_FOUND.
DistErrorReply distribution_not_configured();
// 404 "Vantle not found: {vantle}" / VANTLE_NOT_FOUND.
DistErrorReply vantle_not_found(std::string_view vantle);

struct VantleDistEntry {
  std::string name;
  std::string description;
  std::string latest;
  std::vector<std::string> versions;
  std::vector<std::string> architectures;
  std::vector<std::string> capabilities;
  std::string quorra_grade;
};

struct AtomicDistEntry {
  std::string name;
  std::string description;
  std::vector<std::string> vantles;
  std::string latest;
  std::vector<std::string> versions;
};

// The manifest's maps are keyed by the distribution name (the sub-table's key), which is what
// request paths and the tree's file names use; an entry's `name` plays no part in lookups.
struct DistManifest {
  std::string version;
  std::string generated;
  std::map<std::string, VantleDistEntry> vantles;
  std::map<std::string, AtomicDistEntry> atomics;
};

// Compact JSON, members in declaration order.
void write_vantle_dist_entry(std::string& out, const VantleDistEntry& entry);
void write_atomic_dist_entry(std::string& out, const AtomicDistEntry& entry);
void write_dist_manifest(std::string& out, const DistManifest& manifest);

// Where the tree lies: GENOMEBIN_PATH when it names anything that exists (no manifest needed),
// else the first of "../../../brackmere/genomeBin", "../../brackmere/genomeBin",
// "../brackmere/genomeBin", "brackmere/genomeBin" (from the working directory) that holds a
// manifest.toml, returned as that relative path; else none. Runs on the caller's thread.
std::optional<std::filesystem::path> resolve_genomebin_root();
// The same with the variable's value given, and the relative candidates checked below
// `working_directory` (the returned candidate stays relative).
std::optional<std::filesystem::path> resolve_genomebin_root(
    const std::optional<std::string>& configured, const std::filesystem::path& working_directory);

// manifest.toml's text as a manifest. A syntax error is logged and answered with 500
// MANIFEST_PARSE_ERROR; missing or mistyped keys take their defaults.
boost::system::result<DistManifest, DistErrorReply> parse_dist_manifest(std::string_view text);

// Reads ROOT/manifest.toml on the blocking pool and parses it; a file that cannot be read as
// UTF-8 text is 500 MANIFEST_READ_ERROR.
boost::asio::awaitable<boost::system::result<DistManifest, DistErrorReply>> load_dist_manifest(
    std::filesystem::path root);

// One entry of checksums.toml. The sha256 is passed on as recorded, never computed.
struct ChecksumEntry {
  std::string sha256;
  std::uint64_t size = 0;
};

// The entry at [vantle][version][arch] of checksums.toml's text (keys compared exactly), none
// when a level is missing; the TOML reader's message when the text does not parse.
boost::system::result<std::optional<ChecksumEntry>, std::string> find_checksum(
    std::string_view text, std::string_view vantle, std::string_view version,
    std::string_view arch);

// Reads a whole file as UTF-8 text on the blocking pool; the error is the failure's text
// ("background task failed" when the pool lost the task).
boost::asio::awaitable<boost::system::result<std::string, std::string>> read_dist_text(
    std::filesystem::path path);

}  // namespace halvex::api
