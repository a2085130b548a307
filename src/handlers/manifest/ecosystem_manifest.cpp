/*
 * Turns the manifest's TOML text into typed records. The document is parsed once; each known
 * section then goes to its own reader, which first has the record's values laid out by field
 * position and then converts them one by one. The key arrays tie these steps together: their order
 * decides which value reaches which member. Failures travel back as results, and the first one
 * ends the whole read, so a caller gets a complete manifest or none.
 */
#include "handlers/manifest/ecosystem_manifest.hpp"

#include "base/toml_text.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>

namespace halvex::manifest_handlers {

namespace {

using base::ErrorChain;
// Readers that build a record return it as Read<T>; those that fill an `out` argument return
// Status, which carries nothing but a possible error.
template <class T>
using Read = base::Result<T>;
using Status = Read<void>;

ErrorChain invalid_type(const toml::node& node, std::string_view expected) {
  return ErrorChain::because(
      fmt::format("invalid type: {}, expected {}", base::describe_toml_value(node), expected));
}

ErrorChain missing_field(std::string_view field) {
  return ErrorChain::because(fmt::format("missing field `{}`", field));
}

// A record's shape: its name as failures show it, its keys in field order and how many leading
// fields are required (only a leading run is ever required here).
struct RecordShape {
  std::string_view name;
  // This is a view, not a copy. The key arrays below are namespace-scope constants, so they
  // outlive any shape built from them.
  std::span<const std::string_view> keys;
  std::size_t required = 0;
};

// The record's field values in field order, null where a field is not given: by key from a
// table (other keys skipped unseen), by position from an array (values past the last field
// dropped).
Read<std::vector<const toml::node*>> record_fields(const toml::node& node,
                                                   const RecordShape& shape) {
  // The pointers lead into the parsed document and are valid only while it lives, which is why the
  // readers copy the values out.
  std::vector<const toml::node*> fields(shape.keys.size(), nullptr);
  if (const toml::table* table = node.as_table()) {
    for (std::size_t i = 0; i < shape.keys.size(); ++i) fields[i] = table->get(shape.keys[i]);
    // Required keys are checked in field order, so when several are absent the error names the
    // first.
    for (std::size_t i = 0; i < shape.required; ++i) {
      if (fields[i] == nullptr) return missing_field(shape.keys[i]);
    }
    return fields;
  }
  if (const toml::array* array = node.as_array()) {
    // The check uses the required count but the message gives the full field count: an empty array
    // for the meta record yields "invalid length 0, expected struct ManifestMeta with 4 elements".
    if (array->size() < shape.required) {
      return ErrorChain::because(
          fmt::format("invalid length {}, expected struct {} with {} element{}", array->size(),
                      shape.name, shape.keys.size(), shape.keys.size() == 1 ? "" : "s"));
    }
    // A short array leaves the trailing fields null. For the meta record, ["1.0", 3] sets version
    // and wave, and total_repos keeps its default of 0.
    for (std::size_t i = 0; i < shape.keys.size() && i < array->size(); ++i) {
      fields[i] = array->get(i);
    }
    return fields;
  }
  return invalid_type(node, fmt::format("struct {}", shape.name));
}

// Leaves `out` as it is when the field is not given.
Status read_text(const toml::node* node, std::string& out) {
  if (node == nullptr) return {};
  if (!node->is_string()) return invalid_type(*node, "a string");
  // Dereferencing is valid because the type was checked just above; value_exact is empty only on a
  // type mismatch.
  out = *node->value_exact<std::string>();
  return {};
}

Status read_u32(const toml::node* node, std::uint32_t& out) {
  if (node == nullptr) return {};
  if (!node->is_integer()) return invalid_type(*node, "u32");
  const std::int64_t value = *node->value_exact<std::int64_t>();
  // The range must be tested before the narrowing cast, which would otherwise turn -1 into
  // 4294967295 and 4294967296 into 0.
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    return ErrorChain::because(fmt::format("invalid value: integer `{}`, expected u32", value));
  }
  out = static_cast<std::uint32_t>(value);
  return {};
}

Status read_texts(const toml::node* node, std::vector<std::string>& out) {
  if (node == nullptr) return {};
  const toml::array* array = node->as_array();
  if (array == nullptr) return invalid_type(*node, "a sequence");
  // Elements are appended in file order. On a bad one the earlier texts stay in `out`, but
  // read_gate then drops its whole gate.
  for (const toml::node& element : *array) {
    if (!element.is_string()) return invalid_type(element, "a string");
    out.push_back(*element.value_exact<std::string>());
  }
  return {};
}

// Reads every text field of a record whose fields are all texts, in field order.
template <std::size_t N>
Status read_text_fields(const std::vector<const toml::node*>& fields,
                        const std::array<std::string*, N>& targets) {
  // `fields` must hold at least N entries. The callers ensure it by using an N equal to the length
  // of their key array.
  for (std::size_t i = 0; i < N; ++i) {
    if (auto read = read_text(fields[i], *targets[i]); !read) return read;
  }
  return {};
}

// The order is part of the format, because a record written as an array is matched by position.
// read_meta also uses these positions as indexes, and the required keys must come first.
constexpr std::array<std::string_view, 4> kMetaKeys = {"version", "wave", "total_repos",
                                                       "generated"};
// The targets listed in read_sync must keep this same order. Every field there is a text, so a
// swapped pair would compile and silently exchange two settings.
constexpr std::array<std::string_view, 5> kSyncKeys = {
    "forgejo_base_url", "forgejo_ssh", "forgejo_host", "default_source", "default_branch"};
// Parallel to the targets in read_repo, under the same rule as the sync keys.
constexpr std::array<std::string_view, 10> kRepoKeys = {
    "org",         "local_path",  "vellix",       "sync_priority",  "category",
    "description", "github_repo", "forgejo_repo", "default_branch", "sync_source"};
constexpr std::array<std::string_view, 1> kGateKeys = {"repos"};

Read<ManifestMeta> read_meta(const toml::node& node) {
  auto fields = record_fields(node, {"ManifestMeta", kMetaKeys, 1});
  if (!fields) return fields.error();
  ManifestMeta meta;
  if (auto read = read_text((*fields)[0], meta.version); !read) return read.error();
  if (auto read = read_u32((*fields)[1], meta.wave); !read) return read.error();
  if (auto read = read_u32((*fields)[2], meta.total_repos); !read) return read.error();
  if (auto read = read_text((*fields)[3], meta.generated); !read) return read.error();
  return meta;
}

// No field is required, so an empty table or array is accepted, while a scalar is still a type
// error.
Read<SyncConfig> read_sync(const toml::node& node) {
  auto fields = record_fields(node, {"SyncConfig", kSyncKeys, 0});
  if (!fields) return fields.error();
  SyncConfig sync;
  auto read =
      read_text_fields<5>(*fields, {&sync.forgejo_base_url, &sync.forgejo_ssh, &sync.forgejo_host,
                                    &sync.default_source, &sync.default_branch});
  if (!read) return read.error();
  return sync;
}

// Absent texts stay empty here. The fallbacks for the branch and the sync source are chosen later,
// when the gate profile builds its rows.
Read<RepoEntry> read_repo(const toml::node& node) {
  auto fields = record_fields(node, {"RepoEntry", kRepoKeys, 0});
  if (!fields) return fields.error();
  RepoEntry entry;
  auto read = read_text_fields<10>(
      *fields, {&entry.org, &entry.local_path, &entry.vellix, &entry.sync_priority, &entry.category,
                &entry.description, &entry.github_repo, &entry.forgejo_repo, &entry.default_branch,
                &entry.sync_source});
  if (!read) return read.error();
  return entry;
}

// The `repos` key must be present, though its list may be empty.
Read<GateProfile> read_gate(const toml::node& node) {
  auto fields = record_fields(node, {"GateProfile", kGateKeys, 1});
  if (!fields) return fields.error();
  GateProfile gate;
  if (auto read = read_texts((*fields)[0], gate.repos); !read) return read.error();
  return gate;
}

// A table of records keyed by name, each through `read_entry`.
template <class Entry, class ReadEntry>
Status read_map(const toml::node& node, std::unordered_map<std::string, Entry>& out,
                ReadEntry read_entry) {
  // Unlike a single record, the map itself has no array form, since its entries need names.
  const toml::table* table = node.as_table();
  if (table == nullptr) return invalid_type(node, "a map");
  for (const auto& [key, value] : *table) {
    auto entry = read_entry(value);
    if (!entry) return entry.error();
    // TOML does not allow a key twice in one table, so emplace finds no earlier entry here.
    out.emplace(std::string(key.str()), std::move(*entry));
  }
  return {};
}

}  // namespace

Read<EcosystemManifest> EcosystemManifest::deserialize(std::string_view text) {
  auto document = base::parse_toml(text, "ecosystem_manifest.toml");
  if (!document) return ErrorChain::because(document.error().description);

  EcosystemManifest manifest;
  const toml::node* meta = document->get("meta");
  // Meta is the one mandatory section and is read first, so its absence is reported before any
  // mistake in the other sections.
  if (meta == nullptr) return missing_field("meta");
  auto read_meta_table = read_meta(*meta);
  if (!read_meta_table) return read_meta_table.error();
  manifest.meta = std::move(*read_meta_table);

  // The optional is set only when the key exists, which keeps an absent section apart from an
  // empty one. Absent repos or gates simply leave their maps empty.
  if (const toml::node* sync = document->get("sync")) {
    auto read = read_sync(*sync);
    if (!read) return read.error();
    manifest.sync = std::move(*read);
  }
  if (const toml::node* repos = document->get("repos")) {
    if (auto read = read_map(*repos, manifest.repos, read_repo); !read) return read.error();
  }
  if (const toml::node* gates = document->get("gates")) {
    if (auto read = read_map(*gates, manifest.gates, read_gate); !read) return read.error();
  }
  return manifest;
}

}  // namespace halvex::manifest_handlers
