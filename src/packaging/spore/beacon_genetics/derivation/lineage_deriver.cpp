/*
 * Turns a family's seed into a device's lineage record, and stores and reloads that record as a
 * pair of files. Enrolling runs in one line: read the family seed, pass it as base64 to the
 * caller's key derivation, sign the result, then save seed and record. Loading goes the other way
 * and prefers the record, falling back to one computed from the seed bytes. The writer and the
 * reader of the record text share one set of member names and one order, so a change to either
 * must be made in both. Saving and loading are static and need no caller; only deriving and
 * enrolling reach it.
 */
#include "packaging/spore/beacon_genetics/derivation/lineage_deriver.hpp"

#include "base/encoding.hpp"
#include "base/file_replace.hpp"
#include "base/json/decode.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/outside_file.hpp"
#include "base/unicode_text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/system/errc.hpp>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

namespace halvex::spore {
namespace {

using Decoded = json::Decoded<DeviceLineage>;

std::shared_ptr<spdlog::logger> lineage_deriver_logger() {
  return base::module_logger(base::log_targets::kSporeLineageDeriver);
}

// The position of each name matters twice: it is the order an array form must follow, and
// read_lineage fetches members by these numbers (3 is "generation", 5 is "derived_at", 7 is
// "lineage_certificate"). Moving a name means renumbering there.
const json::RecordShape kLineageShape{
    "struct DeviceLineage",
    {"device_id", "node_id", "family_id", "generation", "derived_seed", "derived_at",
     "derivation_method", "lineage_certificate"},
    // An array must hold all eight; its last value may be null.
    8};

boost::system::error_code os_error(int value) {
  return boost::system::error_code(value, boost::system::system_category());
}

// Brings an error from the standard library into Boost's form. On this platform both the system
// and the generic category carry errno values, so both become system errors with the same number;
// an error of some other category is converted with its category kept.
boost::system::error_code os_error(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return os_error(error.value());
  }
  return boost::system::error_code(error);
}

// An IoError whose text is `what` followed by the description of `failure`.
SporeError io_error(std::string_view what, const IoFailure& failure) {
  // The kind is carried over unchanged, so a caller can still test for it although the text now
  // has a prefix.
  return SporeError::IoError{
      IoFailure::with_text(failure.kind, fmt::format("{}: {}", what, failure.message()))};
}

SporeError io_error(std::string_view what, const boost::system::error_code& error) {
  return io_error(what, IoFailure::from(error));
}

// The whole file as bytes. The seeds and the lineage record lie in directories others may write,
// so the file is read only when it is a small regular file (links followed: a user may link a
// seed kept elsewhere), and a FIFO or a device is refused without waiting on it.
boost::system::result<std::string, IoFailure> read_whole_file(const std::filesystem::path& path) {
  auto read = base::read_outside_file(path, {base::kSmallOutsideFileCap, base::Links::follow});
  if (read) return std::move(*read);
  // A refusal comes in two forms: with an error of the system, which is passed on, or with only a
  // reason in words, for instance a file that is not a regular one. The second has no error code
  // of its own and is filed under invalid_argument.
  if (read.error().io) return IoFailure::from(read.error().io);
  return IoFailure::with_text(
      boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
      std::move(read.error().reason));
}

// The 32 digest bytes come out as 64 hex digits, so equal bytes give an equal id on every load.
std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return base::hex_encode(digest);
}

// Whole seconds of the file's last modification; 0 when it cannot be read or lies before 1970.
std::uint64_t modified_seconds(const std::filesystem::path& path) {
  struct stat info {};
  // A negative time is cut to 0 before the cast, because -1 as an unsigned 64-bit number would
  // read 18446744073709551615.
  if (::stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec);
}

// The record of an enrollment whose record file is missing, built from the seed alone.
DeviceLineage lineage_from_bare_seed(std::string_view seed, std::uint64_t modified) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  DeviceLineage lineage;
  // All the ids come from the seed, so loading the same bare seed again yields the same ids. A
  // seed of 32 bytes gives a device_id of 64 digits, a node_id of "raw-" and the first 12 of them,
  // and a family_id of 16 digits.
  lineage.device_id = sha256_hex(seed);
  lineage.node_id = "raw-" + lineage.device_id.substr(0, 12);
  // The min keeps first() within the span for a short seed: 3 bytes give 6 digits, and an empty
  // seed gives an empty family_id.
  lineage.family_id = base::hex_encode(bytes.first(std::min<std::size_t>(bytes.size(), 8)));
  lineage.generation = 1;
  lineage.derived_seed = base::base64_encode(bytes);
  lineage.derived_at = modified;
  lineage.derivation_method = "raw_seed";
  return lineage;
}

// Fills the record member by member and stops at the first error. A member that is absent is
// passed over at first and reported only by require_members at the end, so a malformed
// "derived_at" is reported ahead of a missing "generation".
Decoded read_lineage(const boost::json::value& value, const json::Document& document) {
  auto fields = json::record_fields(value, kLineageShape);
  if (!fields) return fields.error();
  // Only the record's own members may not repeat: other members are skipped unread, repeated or
  // not.
  for (const auto& duplicate : document.duplicates) {
    // An empty pointer means the repeat lies in the outermost object. Two "node_id" members there
    // are refused, while two "note" members, or two "node_id" members inside some nested object,
    // pass.
    if (duplicate.pointer.empty() &&
        std::find(kLineageShape.members.begin(), kLineageShape.members.end(), duplicate.key) !=
            kLineageShape.members.end()) {
      return json::duplicate_field(duplicate.key);
    }
  }
  DeviceLineage lineage;
  std::string* texts[] = {&lineage.device_id, &lineage.node_id, &lineage.family_id};
  for (std::size_t i = 0; i < 3; ++i) {
    if (auto read = json::read_text_member(*fields, i, *texts[i]); !read) return read.error();
  }
  if (const auto* generation = fields->get(3)) {
    auto number = json::get_int<std::uint32_t>(*generation);
    if (!number) return number.error();
    lineage.generation = *number;
  }
  if (auto read = json::read_text_member(*fields, 4, lineage.derived_seed); !read) {
    return read.error();
  }
  if (const auto* derived_at = fields->get(5)) {
    auto number = json::get_int<std::uint64_t>(*derived_at);
    if (!number) return number.error();
    lineage.derived_at = *number;
  }
  if (auto read = json::read_text_member(*fields, 6, lineage.derivation_method); !read) {
    return read.error();
  }
  if (auto read = json::read_optional_text_member(*fields, 7, lineage.lineage_certificate); !read) {
    return read.error();
  }
  // Position 7 is left out on purpose: a record without a certificate is complete.
  if (auto present = json::require_members(*fields, {0, 1, 2, 3, 4, 5, 6}); !present) {
    return present.error();
  }
  return lineage;
}

// The reply as an object, or null when it is something else or an object without members. Callers
// thus treat {} exactly like a reply of the wrong type.
const boost::json::object* object_reply(const boost::json::value& reply) {
  const auto* object = reply.if_object();
  return object != nullptr && !object->empty() ? object : nullptr;
}

// Null both for a member that is absent and for one that is not a string; callers do not tell the
// two apart. The pointer refers into `object`, which must outlive its use.
const boost::json::string* string_member(const boost::json::object& object, std::string_view name) {
  const auto* member = object.if_contains(name);
  return member != nullptr ? member->if_string() : nullptr;
}

std::uint64_t seconds_since_epoch() {
  const auto elapsed = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0, for the same reason as in modified_seconds: the cast would
  // wrap.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// The seed text a mixing reply gives: a string "mixed_seed" when that member is there (whatever
// "seed" says), else a string "seed", else the derived key.
std::string mixed_seed_text(const boost::json::value& reply, const std::string& key) {
  // With {"seed": "abc"} the result is "abc", but with {"mixed_seed": 5, "seed": "abc"} it is the
  // key, since a "mixed_seed" of the wrong type ends the search. A reply that is not an object
  // gives the key too.
  const auto* object = object_reply(reply);
  if (object == nullptr) return key;
  if (const auto* mixed = object->if_contains("mixed_seed")) {
    if (const auto* text = mixed->if_string()) return std::string(*text);
    return key;
  }
  if (const auto* seed = string_member(*object, "seed")) return std::string(*seed);
  return key;
}

}  // namespace

// Written by hand so that order and layout stay fixed. Values are escaped by the JSON writer, but
// keys are appended as they stand, so a new key must need no escaping.
std::string device_lineage_pretty_json(const DeviceLineage& lineage) {
  std::string out = "{\n";
  // This helper and number_line end each line with a comma, so neither may write the last member.
  const auto text_line = [&out](std::string_view key, std::string_view value) {
    out.append("  \"").append(key).append("\": ");
    json::write_string(out, value);
    out.append(",\n");
  };
  const auto number_line = [&out](std::string_view key, std::uint64_t value) {
    out.append("  \"").append(key).append("\": ");
    json::write_uint(out, value);
    out.append(",\n");
  };
  text_line("device_id", lineage.device_id);
  text_line("node_id", lineage.node_id);
  text_line("family_id", lineage.family_id);
  number_line("generation", lineage.generation);
  text_line("derived_seed", lineage.derived_seed);
  number_line("derived_at", lineage.derived_at);
  text_line("derivation_method", lineage.derivation_method);
  // The last member takes no comma. A missing certificate is written as null rather than left out,
  // so every record file shows the same eight members.
  out.append("  \"lineage_certificate\": ");
  if (lineage.lineage_certificate) {
    json::write_string(out, *lineage.lineage_certificate);
  } else {
    out.append("null");
  }
  out.append("\n}");
  return out;
}

boost::system::result<DeviceLineage, json::ReadError> parse_device_lineage(std::string_view text) {
  // Repeated members are recorded here instead of refused, because whether a repeat matters
  // depends on its name and place, which read_lineage judges afterwards.
  auto document = json::read_document(text, {.duplicates = json::Duplicates::kRecord});
  if (!document) return document.error();
  auto lineage = read_lineage(document->value, *document);
  // Found once the whole record was read: reading stopped at the end of the JSON text.
  if (!lineage) return json::at_end_of_json_text(lineage.error(), text);
  return lineage;
}

std::filesystem::path lineage_record_path(const std::filesystem::path& seed_path) {
  // A leading dot does not begin an extension: ".lineage" has none and becomes ".lineage.json".
  std::filesystem::path record = seed_path;
  // Only the last extension is replaced, and the dot is added by the call: "a.b.seed" becomes
  // "a.b.json".
  record.replace_extension("json");
  return record;
}

LineageDeriver::LineageDeriver(std::shared_ptr<const CapabilityCaller> caller)
    : caller_(std::move(caller)) {}

// The calls run strictly one after another because each needs the result before it: the mixing
// takes the derived key, and the signature covers the seed that comes out of the mixing.
boost::asio::awaitable<boost::system::result<DeviceLineage, SporeError>>
LineageDeriver::derive_device_lineage(
    std::string lineage_seed, std::string family_id, std::string device_id, std::string node_id,
    std::optional<std::vector<std::uint8_t>> device_entropy) const {
  const auto log = lineage_deriver_logger();
  log->info("🧬 Deriving device lineage for {} ({})", node_id, device_id);

  // The device id enters both the derived party's name and the context, which is what sets one
  // device's request apart from another's under the same family seed. Family "fam" and device "d1"
  // give "fam-d1" and "halvex-device-lineage-ctx-v1:fam:d1". Changing either form changes the
  // request for devices already enrolled.
  boost::json::object derive_params;
  derive_params["our_family_id"] = fmt::format("{}-{}", family_id, device_id);
  derive_params["peer_family_id"] = family_id;
  derive_params["context"] = fmt::format("{}{}:{}", kLineageContextLabel, family_id, device_id);
  derive_params["lineage_seed"] = std::move(lineage_seed);
  log->debug("Calling genetic.derive_lineage_key with device-specific params");
  // g++12 temps
  auto deriving = caller_->call("genetic.derive_lineage_key", std::move(derive_params));
  auto derived = co_await std::move(deriving);
  if (!derived) {
    co_return SporeError::SystemError{
        fmt::format("Failed to derive lineage key: {}", derived.error().message())};
  }
  const auto* derived_object = object_reply(*derived);
  const auto* key_text =
      derived_object != nullptr ? string_member(*derived_object, "key") : nullptr;
  if (key_text == nullptr) {
    co_return SporeError::SystemError{"Missing 'key' in derivation result"};
  }
  // An empty key derives nothing: saved, it would leave a seed of no bytes reported as enrolled.
  if (key_text->empty()) co_return SporeError::SystemError{"Empty 'key' in derivation result"};
  const std::string key(*key_text);
  // The method is only informative, so a reply without it is accepted and recorded as "unknown".
  const auto* method_text = string_member(*derived_object, "method");
  const std::string method = method_text != nullptr ? std::string(*method_text) : "unknown";
  log->info("✅ Derived unique seed for {} using {}", node_id, method);

  // The derived key is the starting value and also the fallback: it stays the seed when there is
  // no entropy or when the mixing call fails.
  std::string seed = key;
  if (device_entropy) {
    log->debug("Mixing {} bytes of device entropy", device_entropy->size());
    boost::json::array sources;
    // The key is forwarded as the text it arrived in, whereas the entropy is raw bytes and must be
    // base64 encoded to fit in a JSON string.
    sources.push_back(boost::json::object{{"type", "derived"}, {"data", key}});
    sources.push_back(
        boost::json::object{{"type", "device"}, {"data", base::base64_encode(*device_entropy)}});
    boost::json::object mix_params;
    mix_params["sources"] = std::move(sources);
    mix_params["purpose"] = "device-entropy-mix:" + device_id;
    // g++12 temps
    auto mixing = caller_->call("genetic.mix_entropy", std::move(mix_params));
    auto mixed = co_await std::move(mixing);
    if (!mixed) {
      log->warn("Failed to mix device entropy, using derived key directly: {}",
                mixed.error().message());
    } else {
      seed = mixed_seed_text(*mixed, key);
    }
  }

  // Read once, before signing, so that the signed text and the record hold the same second. A
  // second reading of the clock further down could differ, and the signature would no longer match
  // the record.
  const std::uint64_t derived_at = seconds_since_epoch();
  boost::json::object sign_params;
  // The signed text joins the record's own values with colons, for example
  // "lineage:d1:n1:fam:{seed}:1000". It can be rebuilt from a saved record, so the order of the
  // values and the final seed used here must stay in step with the members filled in below.
  // Generation and method are not covered by the signature.
  sign_params["data"] =
      fmt::format("lineage:{}:{}:{}:{}:{}", device_id, node_id, family_id, seed, derived_at);
  sign_params["purpose"] = "lineage_certificate";
  sign_params["family_id"] = family_id;
  // g++12 temps
  auto signing = caller_->call("crypto.sign", std::move(sign_params));
  auto signed_reply = co_await std::move(signing);
  std::optional<std::string> certificate;
  if (!signed_reply) {
    log->debug("⚠️  Lineage certificate signing unavailable: {}",
               signed_reply.error().message());
    log->debug("   Proceeding without certificate (graceful degradation)");
  } else {
    const auto* object = object_reply(*signed_reply);
    const auto* signature = object != nullptr ? string_member(*object, "signature") : nullptr;
    // A reply without a string "signature" is handled like a failed call: the certificate stays
    // unset and the derivation goes on.
    if (signature != nullptr) {
      log->debug("✅ Lineage certificate signed for device {}", device_id);
      certificate = std::string(*signature);
    } else {
      log->debug("⚠️  Signing succeeded but no signature in response");
    }
  }

  DeviceLineage lineage;
  // The ids are moved only here, since the mixing purpose, the signed text and the log lines above
  // still read them.
  lineage.device_id = std::move(device_id);
  lineage.node_id = std::move(node_id);
  lineage.family_id = std::move(family_id);
  lineage.generation = 1;
  lineage.derived_seed = std::move(seed);
  lineage.derived_at = derived_at;
  // This names the key derivation alone; it reads the same whether or not entropy was mixed in
  // afterwards.
  lineage.derivation_method = method;
  lineage.lineage_certificate = std::move(certificate);
  co_return lineage;
}

// Only the derivation is awaited; the read before it and the save after it are plain file I/O on
// the thread that runs the coroutine.
boost::asio::awaitable<boost::system::result<Enrollment, SporeError>> LineageDeriver::enroll_device(
    std::filesystem::path family_seed_path, std::filesystem::path lineage_seed_path,
    std::string family_id, std::string device_id, std::string node_id) const {
  const auto log = lineage_deriver_logger();
  log->info("📝 Enrolling device {} as {}", device_id, node_id);
  auto family_seed = read_whole_file(family_seed_path);
  if (!family_seed) {
    // Reported as not-found whatever stopped the read: the family seed is not there to be had.
    co_return SporeError::IoError{IoFailure::with_text(
        boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory),
        fmt::format("Failed to read family seed: {}", family_seed.error().message()))};
  }
  // The seed may be any bytes, not just text, so it is encoded before it goes into a JSON string.
  std::string lineage_seed = base::base64_encode(*family_seed);
  // The raw seed is not needed past this point.
  OPENSSL_cleanse(family_seed->data(), family_seed->size());

  // Kept for the closing log line, because node_id itself is moved into the derivation.
  const std::string node = node_id;
  // g++12 temps
  auto deriving = derive_device_lineage(std::move(lineage_seed), std::move(family_id),
                                        std::move(device_id), std::move(node_id), std::nullopt);
  auto derived = co_await std::move(deriving);
  // Returning before the save means that a failed derivation leaves existing enrollment files as
  // they were.
  if (!derived) co_return derived.error();
  if (auto saved = save_lineage(*derived, lineage_seed_path); !saved) co_return saved.error();
  log->info("✅ Device {} enrolled, lineage saved to {}", node,
            base::utf8_lossy(lineage_seed_path.native()));
  co_return Enrollment{std::move(*derived), std::move(lineage_seed_path)};
}

// Decoding comes first, so a bad seed text is found before any file is touched. The seed file is
// written ahead of the record: if the work stops between them and no record was there before,
// load_lineage can still build one from the seed.
boost::system::result<void, SporeError> LineageDeriver::save_lineage(
    const DeviceLineage& lineage, const std::filesystem::path& lineage_seed_path) {
  auto seed = base::base64_decode(lineage.derived_seed);
  if (!seed) {
    return SporeError::DeserializationError{
        fmt::format("Invalid base64 seed: {}", seed.error().message)};
  }
  // Both files get these permissions, because the record holds the seed too, as base64.
  constexpr auto kOwnerOnly =
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  const std::string_view seed_bytes(reinterpret_cast<const char*>(seed->data()), seed->size());
  const std::error_code seed_written =
      base::replace_file(lineage_seed_path, seed_bytes, kOwnerOnly);
  // Wiped before the outcome is looked at, so success and failure both pass through here.
  // seed_bytes views this same buffer and must not be read afterwards.
  OPENSSL_cleanse(seed->data(), seed->size());
  if (seed_written) return io_error("Failed to write lineage seed", os_error(seed_written));

  const std::filesystem::path record_path = lineage_record_path(lineage_seed_path);
  // Rendering a record of these member types cannot fail, so SerializationError never arises.
  const std::string record = device_lineage_pretty_json(lineage);
  if (const std::error_code written = base::replace_file(record_path, record, kOwnerOnly)) {
    return io_error("Failed to write lineage metadata", os_error(written));
  }
  lineage_deriver_logger()->debug("Lineage metadata saved to {}",
                                  base::utf8_lossy(record_path.native()));
  return {};
}

// Once a record file is found, a failure to read or parse it is returned as an error; it does not
// lead back to the seed, which would silently replace the stored ids with computed ones.
boost::system::result<DeviceLineage, SporeError> LineageDeriver::load_lineage(
    const std::filesystem::path& lineage_seed_path) {
  const std::filesystem::path record_path = lineage_record_path(lineage_seed_path);
  // The record file decides whenever its metadata can be read (symbolic links followed).
  struct stat record_info {};
  if (::stat(record_path.c_str(), &record_info) == 0) {
    auto text = read_whole_file(record_path);
    if (!text) return io_error("Failed to read lineage metadata", text.error());
    // Checked ahead of parsing, so bytes that are not UTF-8 count as a read failure (IoError) and
    // not as invalid JSON.
    if (!base::is_valid_utf8(*text)) {
      return SporeError::IoError{IoFailure::with_text(
          boost::system::errc::make_error_code(boost::system::errc::illegal_byte_sequence),
          "Failed to read lineage metadata: stream did not contain valid UTF-8")};
    }
    auto lineage = parse_device_lineage(*text);
    if (!lineage) {
      return SporeError::DeserializationError{
          fmt::format("Invalid JSON: {}", lineage.error().message)};
    }
    return std::move(*lineage);
  }
  auto seed = read_whole_file(lineage_seed_path);
  if (!seed) return io_error("Failed to read lineage seed", seed.error());
  // The file's modification time stands in for the time of derivation, which a bare seed does not
  // record. The record takes its own base64 copy, so the raw bytes can be wiped right after.
  auto lineage = lineage_from_bare_seed(*seed, modified_seconds(lineage_seed_path));
  OPENSSL_cleanse(seed->data(), seed->size());
  return lineage;
}

}  // namespace halvex::spore
