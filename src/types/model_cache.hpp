#pragma once

// The records of a gate's model cache: the manifest file (`manifest.json`), one cached model and
// one of its files. The manifest is shared beyond the cache (the collective view of the family
// reads it too), and each entry is also the record the storage vantle keeps for the family, so
// both the file's text form and the entry's JSON value form are fixed here.

#include "base/json/read.hpp"

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace halvex::types {

// One file of a cached model.
struct ModelFile {
  std::string relative_path;  // relative to the entry's local_path
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256;

  friend bool operator==(const ModelFile&, const ModelFile&) = default;
};

// One cached model. Members in the order they are written.
struct ModelEntry {
  std::string model_id;
  std::filesystem::path local_path;  // where the files lie on the gate named by gate_id
  std::uint64_t size_bytes = 0;      // the sum of the files' sizes when registered here
  std::string source;                // "huggingface:{id}" or "local:{path}"
  std::optional<std::string> sha256;
  std::string cached_at;  // RFC 3339 in UTC with "+00:00"; read back as any text
  std::string gate_id;
  std::string format = "huggingface";
  std::vector<ModelFile> files;

  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;

  // The record as the storage vantle keeps it: the nine members, "sha256" null when absent.
  // Fails with "path contains invalid UTF-8 characters" when local_path is not UTF-8.
  boost::system::result<boost::json::value, json::ReadError> to_json_value() const;
  // Reads the record back from a JSON value; errors carry no position.
  static boost::system::result<ModelEntry, json::ReadError> deserialize(
      const boost::json::value& value);
};

// The whole of manifest.json.
struct CacheManifest {
  std::uint32_t version = 1;
  std::unordered_map<std::string, ModelEntry> models;  // keyed by model id

  friend bool operator==(const CacheManifest&, const CacheManifest&) = default;

  // Reads the file's text; every error ends with " at line L column C".
  static boost::system::result<CacheManifest, json::ReadError> deserialize(std::string_view text);
  // The file's text: pretty printed with two-space indentation, no trailing newline. Fails with
  // "path contains invalid UTF-8 characters" when an entry's local_path is not UTF-8.
  boost::system::result<std::string, json::ReadError> to_pretty_json() const;
};

}  // namespace halvex::types
