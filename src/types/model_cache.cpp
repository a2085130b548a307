/*
 * Converts the model cache manifest between JSON text and records, and single entries between
 * records and stored JSON values. Reading descends from manifest to entry to file, carrying the
 * document and a JSON pointer so that each level can refuse repeated members of its own record.
 * Each reader takes the members that are present first and checks for required ones last, and the
 * first fault ends the whole read. Writing uses two member orders, declared order for the manifest
 * text and ascending order for stored values, and fails if a path is not valid UTF-8.
 */
#include "types/model_cache.hpp"

#include "base/json/decode.hpp"
#include "base/json/write.hpp"
#include "base/unicode_text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>

namespace halvex::types {
namespace {

using json::Decoded;
using json::ReadError;

// Trailing members with a default may be left off the array form.
const json::RecordShape kFileShape{
    "struct ModelFile", {"relative_path", "size_bytes", "sha256"}, 2};
// "format" and "files" come last because they are the members read_entry does not require. The
// order has to match EntryField below.
const json::RecordShape kEntryShape{"struct ModelEntry",
                                    {"model_id", "local_path", "size_bytes", "source", "sha256",
                                     "cached_at", "gate_id", "format", "files"},
                                    7};
const json::RecordShape kCacheManifestShape{"struct CacheManifest", {"version", "models"}, 2};

// The enumerators index the member lists of the shapes above, so kFiles is 8, the ninth name of
// kEntryShape. Shape and enum have to change together.
enum FileField : std::size_t { kFilePath, kFileSize, kFileSha };
enum EntryField : std::size_t {
  kModelId,
  kLocalPath,
  kEntrySize,
  kSource,
  kEntrySha,
  kCachedAt,
  kGateId,
  kFormat,
  kFiles
};
enum ManifestField : std::size_t { kVersion, kModels };

// Shared by both entry writers, so that a path fails with the same message in either form.
ReadError path_not_utf8() { return ReadError::because("path contains invalid UTF-8 characters"); }

// Where the text of member `index` of a record lies in the document, for finding repeated
// members in nested records: by name in an object, by position in an array.
std::string field_pointer(const boost::json::value& record, std::string_view record_pointer,
                          const json::RecordShape& shape, std::size_t index) {
  // For the entry at "/models/m", kFiles gives "/models/m/files" when the entry is an object and
  // "/models/m/8" when it is an array. The pointer has to follow the form the text used, or
  // recorded repetitions below it would not be matched.
  if (record.is_array()) return std::string(record_pointer) + "/" + std::to_string(index);
  return json::member_pointer(record_pointer, shape.members[index]);
}

// A digest member: null reads as absent, any other non-text is the wrong type.
Decoded<std::optional<std::string>> read_digest(const json::RecordFields& fields,
                                                std::size_t index) {
  // The result has two layers: an error means a wrong type, while success with an empty optional
  // means that there is no digest.
  const auto* value = fields.optional(index);
  if (!value) return std::optional<std::string>();
  auto text = json::get_string(*value);
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

// Reads the text member `index` when it is there; whether it must be there is checked after
// every present member was read, as a reader going through the record would find it.
Decoded<void> read_text(const json::RecordFields& fields, std::size_t index, std::string& out) {
  // An absent member leaves `out` untouched, so the record keeps its default value and
  // require_members decides later whether that is allowed.
  const auto* value = fields.get(index);
  if (!value) return {};
  auto text = json::get_string(*value);
  if (!text) return text.error();
  out = std::move(*text);
  return {};
}

// Handles an absent member as read_text does: success, with `out` unchanged.
Decoded<void> read_size(const json::RecordFields& fields, std::size_t index, std::uint64_t& out) {
  const auto* value = fields.get(index);
  if (!value) return {};
  auto size = json::get_int<std::uint64_t>(*value);
  if (!size) return size.error();
  out = *size;
  return {};
}

Decoded<ModelFile> read_file(const boost::json::value& value, const json::Document* document,
                             std::string_view pointer) {
  // The check comes before the members are read, so a repetition is reported ahead of a wrong type
  // in the same file record. Without a document there is no list to check.
  if (document) {
    if (auto unique = json::no_duplicate(*document, pointer); !unique) return unique.error();
  }
  auto fields = json::record_fields(value, kFileShape);
  if (!fields) return fields.error();
  ModelFile file;
  if (auto r = read_text(*fields, kFilePath, file.relative_path); !r) return r.error();
  if (auto r = read_size(*fields, kFileSize, file.size_bytes); !r) return r.error();
  auto sha = read_digest(*fields, kFileSha);
  if (!sha) return sha.error();
  file.sha256 = std::move(*sha);
  // Runs after the reads, so {"size_bytes":"x"} fails on the type of "size_bytes" and not on the
  // missing "relative_path". "sha256" is not listed because a file may have no digest.
  if (auto r = json::require_members(*fields, {kFilePath, kFileSize}); !r) return r.error();
  return file;
}

Decoded<ModelEntry> read_entry(const boost::json::value& value, const json::Document* document,
                               std::string_view pointer) {
  if (document) {
    if (auto unique = json::no_duplicate(*document, pointer); !unique) return unique.error();
  }
  auto fields = json::record_fields(value, kEntryShape);
  if (!fields) return fields.error();
  ModelEntry entry;
  // The reads from here on follow the declared order, and that order decides which fault is
  // reported: if "size_bytes" and "source" both have the wrong type, "size_bytes" is named
  // wherever it stands in the text.
  if (auto r = read_text(*fields, kModelId, entry.model_id); !r) return r.error();
  // Read by hand instead of with read_text because the target is a path and the type error has to
  // say "path string".
  if (const auto* path = fields->get(kLocalPath)) {
    if (!path->is_string()) return json::invalid_type(*path, "path string");
    entry.local_path = std::string(path->get_string());
  }
  if (auto r = read_size(*fields, kEntrySize, entry.size_bytes); !r) return r.error();
  if (auto r = read_text(*fields, kSource, entry.source); !r) return r.error();
  auto sha = read_digest(*fields, kEntrySha);
  if (!sha) return sha.error();
  entry.sha256 = std::move(*sha);
  if (auto r = read_text(*fields, kCachedAt, entry.cached_at); !r) return r.error();
  if (auto r = read_text(*fields, kGateId, entry.gate_id); !r) return r.error();
  if (auto r = read_text(*fields, kFormat, entry.format); !r) return r.error();
  // An absent list leaves entry.files empty. A null list is refused, since get() returns the null
  // member and it is not an array.
  if (const auto* files = fields->get(kFiles)) {
    if (!files->is_array()) return json::invalid_type(*files, "a sequence");
    const std::string files_pointer = field_pointer(value, pointer, kEntryShape, kFiles);
    const auto& array = files->get_array();
    entry.files.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
      // The pointer gains the element's position, so the first file of entry "m" is checked for
      // repetitions at "/models/m/files/0".
      auto file = read_file(array[i], document, files_pointer + "/" + std::to_string(i));
      if (!file) return file.error();
      entry.files.push_back(std::move(*file));
    }
  }
  // "sha256", "format" and "files" are left out of this list, so an entry without them is accepted
  // with an empty digest, the default format and no files.
  if (auto r = json::require_members(
          *fields, {kModelId, kLocalPath, kEntrySize, kSource, kCachedAt, kGateId});
      !r) {
    return r.error();
  }
  return entry;
}

Decoded<CacheManifest> read_manifest(const boost::json::value& value,
                                     const json::Document& document) {
  // The pointer "" is the manifest object itself, so a second "version" or "models" is refused
  // here, while repeated names below it are left to the readers of those records.
  if (auto unique = json::no_duplicate(document, ""); !unique) return unique.error();
  auto fields = json::record_fields(value, kCacheManifestShape);
  if (!fields) return fields.error();
  CacheManifest manifest;
  if (const auto* version = fields->get(kVersion)) {
    // Read as a 32-bit number, so a version that does not fit is an error and is not cut down.
    auto number = json::get_int<std::uint32_t>(*version);
    if (!number) return number.error();
    manifest.version = *number;
  }
  if (const auto* models = fields->get(kModels)) {
    if (!models->is_object()) return json::invalid_type(*models, "a map");
    // A repeated model id is no error: the parsed object already holds the later entry.
    const std::string models_pointer = field_pointer(value, "", kCacheManifestShape, kModels);
    for (const auto& member : models->get_object()) {
      auto entry =
          read_entry(member.value(), &document, json::member_pointer(models_pointer, member.key()));
      if (!entry) return entry.error();
      // The map key is the member's name in the text; entry.model_id comes from the record itself.
      manifest.models.insert_or_assign(std::string(member.key()), std::move(*entry));
    }
  }
  if (auto r = json::require_members(*fields, {kVersion, kModels}); !r) return r.error();
  return manifest;
}

// A missing digest is written as null and not left out, and read_digest turns that null back into
// an empty optional.
boost::json::value digest_value(const std::optional<std::string>& sha256) {
  if (!sha256) return nullptr;
  return boost::json::string(*sha256);
}

// The file list in the member order of `sorted`: declared order for the file's text, ascending
// key order for the stored value.
boost::json::array file_list(const std::vector<ModelFile>& files, bool sorted) {
  boost::json::array out;
  out.reserve(files.size());
  for (const auto& file : files) {
    boost::json::object member;
    // A boost::json object keeps insertion order, so the order of these calls is the order of the
    // output. A new file member has to be added to both branches, at its sorted place in this one.
    if (sorted) {
      member.emplace("relative_path", file.relative_path);
      member.emplace("sha256", digest_value(file.sha256));
      member.emplace("size_bytes", file.size_bytes);
    } else {
      member.emplace("relative_path", file.relative_path);
      member.emplace("size_bytes", file.size_bytes);
      member.emplace("sha256", digest_value(file.sha256));
    }
    out.push_back(std::move(member));
  }
  return out;
}

// The entry with its members in declared order, as manifest.json holds it.
boost::system::result<boost::json::object, ReadError> entry_in_declared_order(
    const ModelEntry& entry) {
  // On POSIX native() gives the path's bytes as they are held, and these may be no valid text.
  // JSON text has to be UTF-8, so a path holding the byte 0xFF is refused before anything is
  // built.
  const std::string& path = entry.local_path.native();
  if (!base::is_valid_utf8(path)) return path_not_utf8();
  boost::json::object out;
  // This sequence mirrors kEntryShape; a new member goes here and, at its sorted place, into
  // ModelEntry::to_json_value.
  out.emplace("model_id", entry.model_id);
  out.emplace("local_path", path);
  out.emplace("size_bytes", entry.size_bytes);
  out.emplace("source", entry.source);
  out.emplace("sha256", digest_value(entry.sha256));
  out.emplace("cached_at", entry.cached_at);
  out.emplace("gate_id", entry.gate_id);
  out.emplace("format", entry.format);
  out.emplace("files", file_list(entry.files, false));
  return out;
}

}  // namespace

// Holds the same members as entry_in_declared_order, but inserted in ascending name order, with
// file_list asked for sorted members too.
boost::system::result<boost::json::value, json::ReadError> ModelEntry::to_json_value() const {
  const std::string& path = local_path.native();
  if (!base::is_valid_utf8(path)) return path_not_utf8();
  boost::json::object out;
  out.emplace("cached_at", cached_at);
  out.emplace("files", file_list(files, true));
  out.emplace("format", format);
  out.emplace("gate_id", gate_id);
  out.emplace("local_path", path);
  out.emplace("model_id", model_id);
  out.emplace("sha256", digest_value(sha256));
  out.emplace("size_bytes", size_bytes);
  out.emplace("source", source);
  return boost::json::value(std::move(out));
}

boost::system::result<ModelEntry, json::ReadError> ModelEntry::deserialize(
    const boost::json::value& value) {
  // A parsed value has no list of repetitions, so the document is null and the pointer, used just
  // for looking them up, can be empty.
  return read_entry(value, nullptr, "");
}

boost::system::result<CacheManifest, json::ReadError> CacheManifest::deserialize(
    std::string_view text) {
  // Repetitions are recorded instead of refused by the parser, because the answer depends on the
  // place: a repeated model id is accepted, a repeated member of a record is not.
  auto document = json::read_document(text, {.duplicates = json::Duplicates::kRecord});
  if (!document) return document.error();
  // The value is passed by reference and stays in the document, since at_fault_in_json_text needs
  // it below to find the place of the fault. Moving it out here would break that.
  auto manifest = read_manifest(document->value, *document);
  // Placed where the fault lies; what names no value is found once the whole text was read.
  if (!manifest) return json::at_fault_in_json_text(manifest.error(), text, document->value);
  return manifest;
}

boost::system::result<std::string, json::ReadError> CacheManifest::to_pretty_json() const {
  boost::json::object models_out;
  // One entry with an invalid path fails the whole call, so the caller gets either the complete
  // manifest or an error and no partial text.
  for (const auto& [id, entry] : models) {
    auto member = entry_in_declared_order(entry);
    if (!member) return member.error();
    models_out.emplace(id, std::move(*member));
  }
  boost::json::object out;
  // "version" is inserted ahead of "models" to keep the declared order of kCacheManifestShape.
  out.emplace("version", version);
  out.emplace("models", std::move(models_out));
  return json::to_pretty_text(out);
}

}  // namespace halvex::types
