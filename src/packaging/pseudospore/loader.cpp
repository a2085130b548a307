/*
 * Loads a pseudoSpore directory and refuses it unless its documents parse, its listed files match
 * their checksums and its data directory holds nothing unlisted. PseudoSpore::load first calls
 * validate_pseudospore, which reads the documents in a fixed order and collects problems as text.
 * Only a directory without problems goes on to hashing, where each listed file is compared with
 * its entry, and then to the walk for uncovered files. The parsed scope and transcript finally
 * supply the manifest. Problems found within one stage are joined into a single LoadError message.
 */
#include "base/json/decode.hpp"
#include "base/toml_text.hpp"
#include "base/unicode_text.hpp"
#include "packaging/pseudospore/internal/files.hpp"
#include "packaging/pseudospore/internal/key_order.hpp"
#include "packaging/pseudospore/pseudospore.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace halvex::pseudospore {

namespace {

// Paths relative to the pseudoSpore directory. The same text opens the document and names it in
// most problem messages.
constexpr std::string_view kScope = "scope.toml";
constexpr std::string_view kValidation = "validation.json";
constexpr std::string_view kEnvironment = "receipts/environment.toml";
constexpr std::string_view kChecksums = "receipts/checksums.blake3";
constexpr std::string_view kTranscript = "provenance/ferment_transcript.json";
constexpr std::string_view kReadme = "README.md";

// A document's text: a regular file holding valid UTF-8. Anything else counts as not found.
std::optional<std::string> read_text(const std::filesystem::path& dir, std::string_view name) {
  auto content = internal::read_regular_file(dir / name);
  if (!content || !base::is_valid_utf8(*content)) return std::nullopt;
  return content;
}

std::string not_found(std::string_view name) { return fmt::format("{} not found", name); }

std::string parse_error(std::string_view name, std::string_view description) {
  return fmt::format("{} parse error: {}", name, description);
}

// Builds a dotted key from the inside out: a fault at date, passed up through artifact, becomes
// artifact.date. A fault without a key of its own gets just the outer one.
RecordError under_key(std::string_view key, RecordError error) {
  error.key = error.key.empty() ? std::string(key) : fmt::format("{}.{}", key, error.key);
  return error;
}

// The top-level keys of a table in ascending byte order, as the records themselves are read.
std::vector<std::pair<std::string_view, const toml::node*>> sorted_entries(
    const toml::table& table) {
  // The entries hold views and pointers into the table, so they are valid only while the table
  // lives unchanged.
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  for (const auto& [key, value] : table) entries.emplace_back(key.str(), &value);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

// Unknown top-level keys are skipped, and the first faulty key in byte order ends the reading.
// Apart from artifact, an absent key leaves its field at the default.
Read<ScopeDoc> read_scope_doc(const toml::table& table) {
  ScopeDoc scope;
  bool has_artifact = false;
  for (const auto& [key, value] : sorted_entries(table)) {
    if (key == "artifact") {
      auto artifact = read_artifact_identity(*value);
      if (!artifact) return under_key(key, std::move(artifact.error()));
      scope.artifact = std::move(*artifact);
      has_artifact = true;
    } else if (key == "evolution") {
      auto evolution = read_evolution_tiers(*value);
      if (!evolution) return under_key(key, std::move(evolution.error()));
      scope.evolution = std::move(*evolution);
    } else if (key == "module") {
      auto modules = read_pseudo_modules(*value);
      if (!modules) return under_key(key, std::move(modules.error()));
      scope.module = std::move(*modules);
    } else if (key == "source") {
      auto source = read_source_ref(*value);
      if (!source) return under_key(key, std::move(source.error()));
      scope.source = std::move(*source);
    } else if (key == "target") {
      auto target = read_target_paper(*value);
      if (!target) return under_key(key, std::move(target.error()));
      scope.target = std::move(*target);
    }
  }
  // Checked after the loop, so a fault inside a table that is present is reported ahead of a
  // missing artifact.
  if (!has_artifact) return RecordError{"missing field `artifact`", {}, {}};
  return scope;
}

Read<EnvironmentDoc> read_environment_doc(const toml::table& table) {
  EnvironmentDoc environment;
  for (const auto& [key, value] : sorted_entries(table)) {
    // Picks the field a key fills; a null slot marks an unknown key, which is skipped. A table
    // that is absent stays empty, and validate_pseudospore decides whether that is a problem.
    std::optional<EnvironmentTable>* slot = key == "hardware"     ? &environment.hardware
                                            : key == "software"   ? &environment.software
                                            : key == "timestamps" ? &environment.timestamps
                                                                  : nullptr;
    if (!slot) continue;
    auto read = read_environment_table(*value);
    if (!read) return under_key(key, std::move(read.error()));
    *slot = std::move(*read);
  }
  return environment;
}

// The position of each name is the index used in read_validation_doc, so reordering this list
// means changing the switch there too. For an object the reading order is by name instead:
// artifact, date, modules, summary, version, which is 0, 2, 3, 4, 1.
const json::RecordShape kValidationDocShape{
    "struct ValidationDoc", {"artifact", "version", "date", "modules", "summary"}, 0};

Read<ValidationDoc> read_validation_doc(std::string_view text) {
  auto document = json::read_document(text, {json::kDefaultMaxBytes, json::Duplicates::kRecord});
  if (!document) return RecordError{std::move(document.error().message), {}, {}};
  auto fault = [](json::ReadError error) { return RecordError{std::move(error.message), {}, {}}; };
  // Duplicate keys of the top-level record are refused before a field is read. The readers for
  // modules and summary get the document and their own pointer along with the value.
  if (auto unique = json::no_duplicate(*document, ""); !unique) return fault(unique.error());
  const auto& value = document->value;
  auto fields = json::record_fields(value, kValidationDocShape);
  if (!fields) return fault(fields.error());
  ValidationDoc doc;
  auto read = internal::read_in_key_order(value, kValidationDocShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        return json::read_text_member(*fields, 0, doc.artifact);
      case 1:
        return json::read_text_member(*fields, 1, doc.version);
      case 2:
        return json::read_text_member(*fields, 2, doc.date);
      default:
        break;
    }
    const auto* member = fields->get(i);
    // An absent modules or summary counts as read and keeps its default. Missing modules therefore
    // show up later as an empty list, which validate_pseudospore reports.
    if (!member) return json::Decoded<void>();
    const auto pointer = json::record_member_pointer(value, "", kValidationDocShape, i);
    if (i == 3) {
      auto modules = read_validation_modules(*member, &*document, pointer);
      // The callback must return the JSON error type, so only the message of the nested error
      // travels on; fault turns it back into a RecordError at the end.
      if (!modules) return json::Decoded<void>(json::ReadError::because(modules.error().message));
      doc.modules = std::move(*modules);
    } else {
      auto summary = read_validation_summary(*member, &*document, pointer);
      if (!summary) return json::Decoded<void>(json::ReadError::because(summary.error().message));
      doc.summary = std::move(*summary);
    }
    return json::Decoded<void>();
  });
  if (!read) return fault(read.error());
  return doc;
}

// The validation record of a run that stopped: only the path and what was found until then.
PseudoSporeValidation stopped(const std::filesystem::path& dir, std::vector<std::string> problems) {
  PseudoSporeValidation validation;
  validation.path = dir;
  validation.problems = std::move(problems);
  validation.status = SporeStatus::Invalid;
  return validation;
}

std::string join(const std::vector<std::string>& problems) {
  std::string out;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) out += "; ";
    out += problems[i];
  }
  return out;
}

// The first `count` characters of `text` (whole UTF-8 sequences), or all of it when shorter.
std::string_view first_characters(std::string_view text, std::size_t count) {
  // The position moves by whole sequences because the expected hash comes from the manifest text,
  // where a cut at a fixed byte count could split a character and spoil the message.
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    pos += base::decode_utf8_at(text, pos).length;
  }
  return text.substr(0, pos);
}

// A listed path may only name a file below the directory: relative and without "..".
bool stays_below(const std::filesystem::path& listed) {
  // The test looks at the text alone, component by component: a/../b is refused even though it
  // ends up below, while a name such as ..x passes. Links are not seen here;
  // hash_regular_file_inside deals with them by resolving the path.
  if (listed.empty() || listed.is_absolute()) return false;
  return std::none_of(listed.begin(), listed.end(),
                      [](const std::filesystem::path& part) { return part == ".."; });
}

constexpr std::string_view kListedPathLeavesTheDirectory =
    "the listed path is absolute or holds \"..\"";
constexpr std::string_view kDirectoryUnresolved = "the pseudoSpore directory cannot be resolved";

boost::system::result<std::string, internal::UnhashedFile> unverifiable(std::string_view reason) {
  return internal::UnhashedFile{false, std::string(reason)};
}

}  // namespace

// boost::system::result calls this, found through the type of the error, when value() is used on a
// failed load. The caller then gets a std::runtime_error with the message.
void throw_exception_from_error(const LoadError& error, const boost::source_location&) {
  throw std::runtime_error(error.message);
}

// Problems come in two kinds. A document other than the checksum list that is missing or does not
// parse stops the run, and the result then holds only the path and the problems so far. A fault in
// the content, such as an empty dataset_id, is noted and the run continues, so one call can report
// several. The order of the documents decides which problems a stopped run shows.
PseudoSporeValidation validate_pseudospore(const std::filesystem::path& dir) {
  std::vector<std::string> problems;

  const auto scope_text = read_text(dir, kScope);
  if (!scope_text) {
    problems.push_back(not_found(kScope));
    return stopped(dir, std::move(problems));
  }
  auto scope_table = base::parse_toml(*scope_text, kScope);
  if (!scope_table) {
    problems.push_back(parse_error(kScope, scope_table.error().description));
    return stopped(dir, std::move(problems));
  }
  auto scope = read_scope_doc(*scope_table);
  if (!scope) {
    problems.push_back(parse_error(kScope, scope.error().describe()));
    return stopped(dir, std::move(problems));
  }
  const auto& type = scope->artifact.type;
  // Either type is accepted, though the message names only the first. Another type is noted
  // without stopping, so the other documents are still examined.
  if (type != "pseudoSpore" && type != "pseudo-istrek") {
    problems.push_back(fmt::format("scope.toml type is '{}', expected 'pseudoSpore'", type));
  }

  const auto validation_text = read_text(dir, kValidation);
  if (!validation_text) {
    problems.push_back(not_found(kValidation));
    return stopped(dir, std::move(problems));
  }
  auto validation = read_validation_doc(*validation_text);
  if (!validation) {
    problems.push_back(parse_error(kValidation, validation.error().describe()));
    return stopped(dir, std::move(problems));
  }
  if (validation->modules.empty()) problems.emplace_back("validation.json has no modules");

  const auto environment_text = read_text(dir, kEnvironment);
  if (!environment_text) {
    problems.push_back(not_found(kEnvironment));
    return stopped(dir, std::move(problems));
  }
  auto environment_table = base::parse_toml(*environment_text, kEnvironment);
  if (!environment_table) {
    problems.push_back(parse_error(kEnvironment, environment_table.error().description));
    return stopped(dir, std::move(problems));
  }
  auto environment = read_environment_doc(*environment_table);
  if (!environment) {
    problems.push_back(parse_error(kEnvironment, environment.error().describe()));
    return stopped(dir, std::move(problems));
  }
  if (!environment->hardware) {
    problems.emplace_back("receipts/environment.toml missing [hardware]");
  }
  if (!environment->software) {
    problems.emplace_back("receipts/environment.toml missing [software]");
  }

  std::vector<ChecksumEntry> checksums;
  // A missing checksum list does not stop the run, so the transcript and README.md are still
  // looked at. The problem noted here makes the result Invalid all the same.
  if (const auto manifest_text = read_text(dir, kChecksums)) {
    checksums = parse_checksum_manifest(*manifest_text);
  } else {
    problems.push_back(not_found(kChecksums));
  }

  const auto transcript_text = read_text(dir, kTranscript);
  if (!transcript_text) {
    problems.push_back(not_found(kTranscript));
    return stopped(dir, std::move(problems));
  }
  auto transcript = read_ferment_transcript(*transcript_text);
  if (!transcript) {
    problems.push_back(parse_error(kTranscript, transcript.error().describe()));
    return stopped(dir, std::move(problems));
  }
  if (transcript->dataset_id.empty()) {
    problems.emplace_back("ferment_transcript.json missing dataset_id");
  }
  if (transcript->spring.empty()) problems.emplace_back("ferment_transcript.json missing spring");

  struct stat readme {};
  // Only the size is asked for; the content is not read. stat follows links, so a README.md that
  // is a link is judged by its target.
  if (::stat((dir / kReadme).c_str(), &readme) != 0) {
    problems.emplace_back("README.md not found");
  } else if (readme.st_size <= 0) {
    problems.emplace_back("README.md is empty");
  }

  // Reached once the scope, validation, environment and transcript have parsed. Unlike a stopped
  // run, the result carries the documents even when problems were noted, and it is Valid only if
  // there were none.
  PseudoSporeValidation result;
  result.path = dir;
  result.scope = std::move(*scope);
  result.validation = std::move(*validation);
  result.environment = std::move(*environment);
  result.checksums = std::move(checksums);
  result.transcript = std::move(*transcript);
  result.problems = std::move(problems);
  result.status = result.problems.empty() ? SporeStatus::Valid : SporeStatus::Invalid;
  return result;
}

namespace {

// The content that an ingest hands on with the directory: every file below it must be listed.
constexpr std::string_view kDataDirectory = "data";

// Appends what lies at `path` (shown as `relative`) and the list does not cover: a file it does not
// name, a link, FIFO, socket or device, and whatever lies below a real directory. A directory
// that cannot be listed counts as uncovered as a whole.
void collect_uncovered(const std::filesystem::path& path, const std::string& relative,
                       const std::unordered_set<std::string>& listed,
                       std::vector<std::string>& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // symlink_status reports a link as a link, so one to a directory is not entered and counts as
  // uncovered unless it is listed itself.
  const auto type = fs::symlink_status(path, ec).type();
  // Nothing at the path is no problem, so a pseudoSpore without a data directory adds no entry.
  if (type == fs::file_type::not_found) return;
  // A listed directory is not entered either, but it cannot slip through load: hashing it has
  // already failed there, as it is not a regular file.
  if (listed.contains(relative)) return;
  if (type != fs::file_type::directory) {
    out.push_back(relative);
    return;
  }
  // The names are gathered completely before descending, so a listing that breaks off half-way
  // reports the directory once and none of its entries.
  std::vector<std::string> names;
  fs::directory_iterator it(path, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().native());
  }
  if (ec) {
    out.push_back(relative);
    return;
  }
  // Sorted so that the same directory gives its problems in the same order each time.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // The path keeps the raw name for file access, while the relative text is made valid UTF-8 for
    // the comparison and the message: data and a.csv give data/a.csv.
    collect_uncovered(path / name, relative + "/" + base::utf8_lossy(name), listed, out);
  }
}

// Coverage is a comparison of exact text. An entry written as data/./a.csv can be hashed, yet it
// does not cover data/a.csv, which is then reported.
std::vector<std::string> uncovered_entries(const std::filesystem::path& dir,
                                           const std::vector<ChecksumEntry>& checksums) {
  std::unordered_set<std::string> listed;
  for (const auto& entry : checksums) listed.insert(entry.path);
  std::vector<std::string> out;
  collect_uncovered(dir / kDataDirectory, std::string(kDataDirectory), listed, out);
  return out;
}

}  // namespace

// The stages run from cheap to costly, and each returns its own kind of error: NotADirectory,
// Invalid, then ChecksumVerification. No listed file is hashed before the documents are found
// valid.
boost::system::result<PseudoSpore, LoadError> PseudoSpore::load(const std::filesystem::path& dir) {
  const std::string shown = base::utf8_lossy(dir.native());
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return LoadError{LoadError::Kind::NotADirectory,
                     fmt::format("pseudoSpore path is not a directory: {}", shown)};
  }
  auto validation = validate_pseudospore(dir);
  if (validation.status == SporeStatus::Invalid) {
    return LoadError{LoadError::Kind::Invalid, fmt::format("Invalid pseudoSpore at {}: {}", shown,
                                                           join(validation.problems))};
  }

  std::vector<std::string> problems;
  // Resolved once for all entries, as hash_regular_file_inside compares fully resolved paths. If
  // it fails, each entry is reported as one that cannot be verified.
  const auto resolved_dir = internal::resolved_directory(dir);
  for (const auto& entry : validation.checksums) {
    const std::filesystem::path listed(entry.path);
    // Hashed in pieces, so a listed file is verified however large it is.
    const auto hashed = !resolved_dir ? unverifiable(kDirectoryUnresolved)
                        : !stays_below(listed)
                            ? unverifiable(kListedPathLeavesTheDirectory)
                            : internal::hash_regular_file_inside(*resolved_dir, dir / listed);
    if (!hashed) {
      // "Missing" only for a file that is not there: anything else there says what it is.
      problems.push_back(hashed.error().missing ? fmt::format("Missing file: {}", entry.path)
                                                : fmt::format("Cannot verify {}: {}", entry.path,
                                                              hashed.error().reason));
      continue;
    }
    const std::string& digest = *hashed;
    // The comparison is exact, against 64 lowercase hexadecimal digits. The message shortens both
    // sides to 12 characters, but the whole strings decide.
    if (digest != entry.hash) {
      problems.push_back(fmt::format("Checksum mismatch: {} (expected {}, got {})", entry.path,
                                     first_characters(entry.hash, 12),
                                     first_characters(digest, 12)));
    }
  }
  // A list that exists but yields no entry passes validation, and the loop above has nothing to
  // fail on; this line keeps such a directory from loading as verified.
  if (validation.checksums.empty()) problems.emplace_back("No checksums to verify");
  for (const auto& path : uncovered_entries(dir, validation.checksums)) {
    problems.push_back(fmt::format("Not covered by the checksums: {}", path));
  }
  if (!problems.empty()) {
    return LoadError{LoadError::Kind::ChecksumVerification,
                     fmt::format("Checksum verification failed for {}: {}", shown, join(problems))};
  }

  const auto& artifact = validation.scope.artifact;
  const auto& transcript = validation.transcript;
  PseudoSpore spore;
  spore.scope_id = artifact.name;
  spore.source_dir = dir;
  // Taken before the move on the next line empties the list. It counts every listed entry,
  // including those outside the data directory.
  spore.data_file_count = validation.checksums.size();
  spore.checksums = std::move(validation.checksums);
  // Inserted in ascending key order, the order in which the manifest is written.
  spore.manifest["dataset_id"] = transcript.dataset_id;
  // The artifact and transcript references still point into validation here; only its checksums
  // have been moved out.
  spore.manifest["date"] = artifact.date;
  spore.manifest["name"] = artifact.name;
  spore.manifest["origin"] = artifact.origin;
  spore.manifest["spring"] = transcript.spring;
  spore.manifest["type"] = artifact.type;
  spore.manifest["version"] = artifact.version;
  return spore;
}

}  // namespace halvex::pseudospore
