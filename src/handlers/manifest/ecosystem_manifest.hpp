#pragma once

// The ecosystem manifest (ecosystem_manifest.toml) as the gate profile reads it: meta data, the
// Forgejo sync settings, the repository table and the gate profiles. The same file carries
// sections for other readers (compositions, boot order); this reader skips every key it does not
// know, at every level, without looking at its value.

#include "base/error_chain.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvex::manifest_handlers {

struct ManifestMeta {
  std::string version;
  std::uint32_t wave = 0;
  std::uint32_t total_repos = 0;
  std::string generated;
};

// Every text is empty when its key is absent; nothing tells an absent key from an empty one.
struct SyncConfig {
  std::string forgejo_base_url;
  std::string forgejo_ssh;
  std::string forgejo_host;
  std::string default_source;
  std::string default_branch;
};

struct RepoEntry {
  std::string org;
  std::string local_path;
  std::string vellix;
  std::string sync_priority;
  std::string category;
  std::string description;
  std::string github_repo;
  std::string forgejo_repo;
  std::string default_branch;
  std::string sync_source;
};

struct GateProfile {
  // As written: a name may repeat and need not be in the repository table.
  std::vector<std::string> repos;
};

struct EcosystemManifest {
  ManifestMeta meta;
  // Absent differs from an empty [sync] table, which is a section of five empty texts.
  std::optional<SyncConfig> sync;
  std::unordered_map<std::string, RepoEntry> repos;
  std::unordered_map<std::string, GateProfile> gates;

  // The whole document text. The error carries the reader's message alone: a TOML syntax error
  // (a repository table given twice among them), "missing field `meta`", "invalid type: {found},
  // expected {…}" or "invalid value: integer `{n}`, expected u32". A record may be written as a
  // table or as an array of its values in field order.
  static base::Result<EcosystemManifest> deserialize(std::string_view text);
};

}  // namespace halvex::manifest_handlers
