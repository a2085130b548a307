/*
 * Finds the distribution directory, reads its TOML index files into plain records and writes those
 * records as compact JSON. load_dist_manifest awaits read_dist_text for the file and hands the
 * text to parse_dist_manifest, while find_checksum works on text its caller supplies. Read and
 * parse failures come back as values, with the detail in the log or the error text, and mistyped
 * fields fall back to defaults. The JSON writers all append to one caller-owned string through
 * ObjectText, whose lifetime places the braces.
 */
#include "servers/api/genome_dist_tree.hpp"

#include "base/asio/blocking.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/toml_text.hpp"
#include "host/env_settings.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <system_error>
#include <utility>

namespace halvex::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> dist_tree_log() {
  return base::module_logger(base::log_targets::kApiHandlersGenomeDistManifest);
}

// Candidates further up the directory tree come first.
constexpr std::array<std::string_view, 4> kRelativeRoots = {
    "../../../brackmere/genomeBin", "../../brackmere/genomeBin", "../brackmere/genomeBin",
    "brackmere/genomeBin"};

// Anything the path names, symbolic links followed; an error counts as nothing.
bool entry_exists(const fs::path& path) {
  // The overload taking an error code does not throw, so an unreadable parent directory simply
  // makes a candidate fail.
  std::error_code error;
  return fs::exists(path, error) && !error;
}

// A value of another type counts as missing: `latest = 2` yields the fallback, not "2".
std::string string_or(const toml::table& table, std::string_view key, std::string fallback) {
  if (const auto* value = table.get_as<std::string>(key)) return value->get();
  return fallback;
}

// The string elements of an array, in order; other elements are dropped.
std::vector<std::string> strings_of(const toml::table& table, std::string_view key) {
  std::vector<std::string> strings;
  if (const auto* array = table.get_as<toml::array>(key)) {
    for (const toml::node& element : *array) {
      if (const auto* text = element.as_string()) strings.push_back(text->get());
    }
  }
  return strings;
}

// The initialisers are matched to the struct's members by position, so a reordered struct would
// silently swap fields of the same type. An absent "name" takes the sub-table's key.
VantleDistEntry vantle_entry(const std::string& key, const toml::table& table) {
  return VantleDistEntry{string_or(table, "name", key),
                         string_or(table, "description", ""),
                         string_or(table, "latest", "0.0.0"),
                         strings_of(table, "versions"),
                         strings_of(table, "architectures"),
                         strings_of(table, "capabilities"),
                         string_or(table, "quorra_grade", "unknown")};
}

// The order differs from vantle_entry: here the list of vantles comes before the latest version,
// as the struct declares it.
AtomicDistEntry atomic_entry(const std::string& key, const toml::table& table) {
  return AtomicDistEntry{string_or(table, "name", key), string_or(table, "description", ""),
                         strings_of(table, "vantles"), string_or(table, "latest", "0.0.0"),
                         strings_of(table, "versions")};
}

// Calls `visit(key, table)` for every member of the top-level table `key` whose value is a table.
template <class Visit>
void for_each_subtable(const toml::table& document, std::string_view key, Visit visit) {
  // A missing key, or one that holds something other than a table, results in no visits at all and
  // is not an error.
  const auto* outer = document.get_as<toml::table>(key);
  if (outer == nullptr) return;
  for (const auto& [name, value] : *outer) {
    if (const auto* table = value.as_table()) visit(std::string(name.str()), *table);
  }
}

void write_strings(std::string& out, const std::vector<std::string>& strings) {
  out.push_back('[');
  for (std::size_t i = 0; i < strings.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::write_string(out, strings[i]);
  }
  out.push_back(']');
}

// Map keys come from the manifest's text, so they go through the same string writer as values do.
void write_key(std::string& out, std::string_view key) {
  json::write_string(out, key);
  out.push_back(':');
}

// Writes one JSON object member by member, in the order called: the members of these records go
// out in their declared order, which a value built as an ordered map would not keep.
class ObjectText {
 public:
  // The opening brace is written on construction and the closing one on destruction, so the text
  // is complete only once the object has gone out of scope. A nested object must end before its
  // parent receives another key. Copying is deleted because a second destructor would add a second
  // brace.
  explicit ObjectText(std::string& out) : out_(out) { out_.push_back('{'); }
  ObjectText(const ObjectText&) = delete;
  ObjectText& operator=(const ObjectText&) = delete;
  ~ObjectText() { out_.push_back('}'); }

  // The key of the next member; its value is written next by the caller.
  std::string& key(std::string_view name) {
    // exchange returns the old flag and clears it, so the first member gets no comma and each
    // later one does.
    if (!std::exchange(first_, false)) out_.push_back(',');
    write_key(out_, name);
    return out_;
  }
  // key() runs while the arguments are evaluated, so the comma, key and colon are already in the
  // string when the value is appended.
  void text(std::string_view name, std::string_view value) { json::write_string(key(name), value); }
  void texts(std::string_view name, const std::vector<std::string>& values) {
    write_strings(key(name), values);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

HttpResponse error_reply_into_response(const DistErrorReply& reply) {
  std::string body;
  {
    // The inner block ends the object, and so appends the closing brace, before the body is moved
    // into the response.
    ObjectText object(body);
    object.text("error", reply.error);
    object.text("code", reply.code);
  }
  return HttpResponse::json(reply.status, std::move(body));
}

DistErrorReply distribution_not_configured() {
  return {503, "Genome distribution not configured", "GENOMEBIN_NOT_FOUND"};
}

DistErrorReply vantle_not_found(std::string_view vantle) {
  return {404, fmt::format("Vantle not found: {}", vantle), "VANTLE_NOT_FOUND"};
}

void write_vantle_dist_entry(std::string& out, const VantleDistEntry& entry) {
  ObjectText object(out);
  object.text("name", entry.name);
  object.text("description", entry.description);
  object.text("latest", entry.latest);
  object.texts("versions", entry.versions);
  object.texts("architectures", entry.architectures);
  object.texts("capabilities", entry.capabilities);
  object.text("quorra_grade", entry.quorra_grade);
}

void write_atomic_dist_entry(std::string& out, const AtomicDistEntry& entry) {
  ObjectText object(out);
  object.text("name", entry.name);
  object.text("description", entry.description);
  object.texts("vantles", entry.vantles);
  object.text("latest", entry.latest);
  object.texts("versions", entry.versions);
}

void write_dist_manifest(std::string& out, const DistManifest& manifest) {
  ObjectText object(out);
  object.text("version", manifest.version);
  object.text("generated", manifest.generated);
  {
    // The nested writer shares the parent's string. Its block must close before "atomics" is
    // started, or that key would land inside the vantles object. Entries go out in the map's key
    // order, not in the manifest's.
    ObjectText vantles(object.key("vantles"));
    for (const auto& [key, entry] : manifest.vantles)
      write_vantle_dist_entry(vantles.key(key), entry);
  }
  {
    ObjectText atomics(object.key("atomics"));
    for (const auto& [key, entry] : manifest.atomics)
      write_atomic_dist_entry(atomics.key(key), entry);
  }
}

std::optional<fs::path> resolve_genomebin_root(const std::optional<std::string>& configured,
                                               const fs::path& working_directory) {
  if (configured) {
    const fs::path path(*configured);
    // A relative setting is tested below the working directory but returned as it was given, so
    // the caller has to resolve it against the same directory.
    const fs::path checked = path.is_absolute() ? path : working_directory / path;
    // The empty test matters because joining an empty path to a directory names the directory
    // itself, which would pass as existing. A setting that fails here falls through to the
    // relative candidates.
    if (!configured->empty() && entry_exists(checked)) return path;
  }
  for (std::string_view candidate : kRelativeRoots) {
    const fs::path checked = working_directory / candidate;
    if (entry_exists(checked) && entry_exists(checked / "manifest.toml"))
      return fs::path(candidate);
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_genomebin_root() {
  // An empty working directory leaves the relative candidates relative to the process's own.
  return resolve_genomebin_root(host::env_text("GENOMEBIN_PATH"), fs::path());
}

boost::system::result<DistManifest, DistErrorReply> parse_dist_manifest(std::string_view text) {
  auto parsed = base::parse_toml(text, "manifest.toml");
  if (!parsed) {
    dist_tree_log()->error("Failed to parse manifest: {}", parsed.error().description);
    return DistErrorReply{500, "Failed to parse manifest", "MANIFEST_PARSE_ERROR"};
  }
  const toml::table& document = *parsed;
  // These defaults remain when the file has no [manifest] table; the first two strings are the
  // version and the generation mark.
  DistManifest manifest{"1.0.0", "unknown", {}, {}};
  for_each_subtable(document, "vantles", [&](std::string key, const toml::table& table) {
    // The entry is built before the key is moved into the map, since it may need the key as its
    // name.
    VantleDistEntry entry = vantle_entry(key, table);
    manifest.vantles.insert_or_assign(std::move(key), std::move(entry));
  });
  for_each_subtable(document, "atomics", [&](std::string key, const toml::table& table) {
    AtomicDistEntry entry = atomic_entry(key, table);
    manifest.atomics.insert_or_assign(std::move(key), std::move(entry));
  });
  if (const auto* header = document.get_as<toml::table>("manifest")) {
    manifest.version = string_or(*header, "version", "1.0.0");
    manifest.generated = string_or(*header, "generated", "unknown");
  }
  dist_tree_log()->info("📦 Serving manifest: {} vantles, {} atomics", manifest.vantles.size(),
                        manifest.atomics.size());
  return manifest;
}

asio::awaitable<boost::system::result<std::string, std::string>> read_dist_text(fs::path path) {
  // Stays empty when the pool throws, which the code after the try tells apart from a read that
  // finished with an error.
  std::optional<boost::system::result<std::string, base::TextReadError>> read;
  try {
    // The lambda refers to `path`, a by-value parameter that lives in the coroutine frame while
    // the pool works.
    auto reading = base::on_blocking_pool([&] { return base::read_utf8_file(path.string()); });
    read.emplace(co_await std::move(reading));
  } catch (const std::exception&) {
    // The pool lost the task; the request goes on as for any failed read.
  }
  using Text = boost::system::result<std::string, std::string>;
  if (!read) co_return Text(boost::system::in_place_error, "background task failed");
  if (!*read) co_return Text(boost::system::in_place_error, std::move(read->error().message));
  co_return Text(boost::system::in_place_value, std::move(**read));
}

asio::awaitable<boost::system::result<DistManifest, DistErrorReply>> load_dist_manifest(
    fs::path root) {
  auto reading = read_dist_text(root / "manifest.toml");  // g++12 temps
  auto text = co_await std::move(reading);
  if (!text) {
    // The log gets the actual reason; the client sees only the fixed text and code.
    dist_tree_log()->error("Failed to read manifest: {}", text.error());
    co_return DistErrorReply{500, "Failed to read manifest", "MANIFEST_READ_ERROR"};
  }
  // Parsing happens after the await, so it is not part of the pool task.
  co_return parse_dist_manifest(*text);
}

boost::system::result<std::optional<ChecksumEntry>, std::string> find_checksum(
    std::string_view text, std::string_view vantle, std::string_view version,
    std::string_view arch) {
  auto parsed = base::parse_toml(text, "checksums.toml");
  if (!parsed) return {boost::system::in_place_error, std::move(parsed.error().description)};
  // Each lookup compares one whole key and does not split at dots. Version 1.2.0 is therefore
  // found only under a quoted key, as in [v."1.2.0".x86_64]; unquoted, TOML would nest tables 1, 2
  // and 0. A level that is present but not a table counts as missing.
  const auto* versions = parsed->get_as<toml::table>(vantle);
  if (versions == nullptr) return std::optional<ChecksumEntry>();
  const auto* arches = versions->get_as<toml::table>(version);
  if (arches == nullptr) return std::optional<ChecksumEntry>();
  const toml::node* found = arches->get(arch);
  if (found == nullptr) return std::optional<ChecksumEntry>();
  ChecksumEntry entry;
  // An entry of another kind than a table is still an entry, with both defaults.
  if (const auto* table = found->as_table()) {
    // A missing or mistyped member keeps its default, an empty sha256 or size 0, and the entry is
    // still returned as found.
    if (const auto* sha256 = table->get_as<std::string>("sha256")) entry.sha256 = sha256->get();
    // A negative size is passed on as its two's-complement unsigned value.
    if (const auto* size = table->get_as<std::int64_t>("size"))
      entry.size = static_cast<std::uint64_t>(size->get());
  }
  return std::optional<ChecksumEntry>(std::move(entry));
}

}  // namespace halvex::api
