#pragma once

// A device's lineage inside its family: the record of the lineage seed derived for it, the pair
// of files that store an enrollment, and the deriver that asks the security vantle for the seed.
//
// An enrollment on disk is the seed file (the raw seed bytes) and the record file beside it (the
// whole record as pretty JSON). The record file is authoritative; a seed file without one still
// loads, as a record built from the seed alone ("raw_seed"), so an enrollment whose record was
// lost or never written remains usable.

#include "base/json/read.hpp"
#include "packaging/spore/beacon_genetics/capability.hpp"
#include "packaging/spore/spore_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::spore {

// One enrolled device's place in its family. Members in the order of their JSON form. The record
// checks nothing about its own values; only saving decodes derived_seed.
struct DeviceLineage {
  std::string device_id;
  std::string node_id;
  std::string family_id;
  std::uint32_t generation = 1;
  // The lineage seed in standard padded base64.
  std::string derived_seed;
  // Whole seconds since 1970-01-01T00:00:00Z.
  std::uint64_t derived_at = 0;
  // The security vantle's name for its derivation, or "raw_seed" for a record built from a bare
  // seed file.
  std::string derivation_method;
  // The security vantle's signature over the lineage, when it gave one.
  std::optional<std::string> lineage_certificate;

  bool operator==(const DeviceLineage&) const = default;
};

// The record file's text: pretty JSON, two-blank indentation, members in declaration order, no
// line end after the closing brace.
std::string device_lineage_pretty_json(const DeviceLineage& lineage);

// Reads a record file's text: one object (members in any order, unknown ones skipped, every one
// but lineage_certificate required, none twice) or an array of the eight values in order. The
// error is the JSON reader's, with line and column.
boost::system::result<DeviceLineage, json::ReadError> parse_device_lineage(std::string_view text);

// The record file beside a seed file: the seed path with the extension of its file name replaced
// by "json" (".lineage.seed" -> ".lineage.json", "seed" -> "seed.json", ".lineage" ->
// ".lineage.json").
std::filesystem::path lineage_record_path(const std::filesystem::path& seed_path);

// What enroll_device yields: the saved record and where its seed file lies.
struct Enrollment {
  DeviceLineage lineage;
  std::filesystem::path lineage_seed_path;
};

// The operations' coroutines use the deriver: it must outlive them. It only reads its caller, so
// any number of operations may share one.
class LineageDeriver {
 public:
  // The deriver calls the security vantle through `caller` and keeps nothing else.
  explicit LineageDeriver(std::shared_ptr<const CapabilityCaller> caller);

  // Derives the device's lineage from the family's lineage seed (the text forwarded as
  // "lineage_seed"): the key derivation, then the mixing with `device_entropy` when there is
  // some (an empty one too), then the signing of a certificate. Only the key derivation can fail
  // the operation: SystemError "Failed to derive lineage key: {}", "Missing 'key' in derivation
  // result" or "Empty 'key' in derivation result"; a failed mixing or signing is tolerated.
  // Nothing is written.
  boost::asio::awaitable<boost::system::result<DeviceLineage, SporeError>> derive_device_lineage(
      std::string lineage_seed, std::string family_id, std::string device_id, std::string node_id,
      std::optional<std::vector<std::uint8_t>> device_entropy) const;

  // Reads the family seed file whole, derives the lineage from it without device entropy and
  // saves it at `lineage_seed_path`. Errors: IoError "Failed to read family seed: {}", then the
  // derivation's and the save's errors unchanged.
  boost::asio::awaitable<boost::system::result<Enrollment, SporeError>> enroll_device(
      std::filesystem::path family_seed_path, std::filesystem::path lineage_seed_path,
      std::string family_id, std::string device_id, std::string node_id) const;

  // Writes the seed file (the decoded derived_seed), then the record file, each mode 0600 and
  // replaced whole through a temporary file. The directory must exist. Errors:
  // DeserializationError "Invalid base64 seed: {}" (nothing written), IoError "Failed to write
  // lineage seed: {}", SerializationError, IoError "Failed to write lineage metadata: {}" (the
  // seed file then stays). Blocking file I/O on the calling thread.
  static boost::system::result<void, SporeError> save_lineage(
      const DeviceLineage& lineage, const std::filesystem::path& lineage_seed_path);

  // Reads the record file, or builds the record from the bare seed file when no record file
  // exists. Errors: IoError "Failed to read lineage metadata: {}", DeserializationError "Invalid
  // JSON: {}", IoError "Failed to read lineage seed: {}". Writes nothing.
  static boost::system::result<DeviceLineage, SporeError> load_lineage(
      const std::filesystem::path& lineage_seed_path);

 private:
  std::shared_ptr<const CapabilityCaller> caller_;
};

// The domain-separation label at the head of every derivation context: 29 ASCII characters
// ending in ":". Keys derived under one label cannot be reproduced under another, so it never
// changes.
inline constexpr std::string_view kLineageContextLabel = "halvex-device-lineage-ctx-v1:";

}  // namespace halvex::spore
