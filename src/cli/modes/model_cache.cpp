/*
 * Carries out one model cache operation and reports it as plain text, from the choice of command
 * down to the single output line. The dispatcher at the end passes the configuration to one
 * coroutine, which prints its heading, opens the cache and returns early with the error if that
 * fails. Entries reach the report as pointers obtained from the opened cache, so that object has
 * to live until the last line is printed. Formatting is kept apart from printing: the table and
 * the resolve report are built as lists of lines first, then written one by one.
 */
#include "cli/modes/model_cache.hpp"

#include "base/asio/blocking.hpp"
#include "cli/text_cells.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

namespace halvex::cli {
namespace {

using model_cache::ModelCache;
using Outcome = boost::asio::awaitable<base::Result<void>>;

// Shared by the empty list, the status report and the not-found report, so that all three name the
// same command.
constexpr std::string_view kImportHint = "halvex model-cache import-hf";

// Each line goes out at once: a run that fails or waits on the storage vantle has already shown
// everything before that point.
void print_line(std::string_view line = {}) {
  // The length is passed explicitly because a string_view need not end in a null character. An
  // empty view may hold a null pointer, so it skips fwrite and gives just the line end.
  if (!line.empty()) std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) print_line(line);
}

// The rule's length is given, not taken from the title: the import report's rule is one sign
// longer than its title.
void print_heading(std::string_view title, std::size_t rule) {
  print_line();
  print_line(fmt::format("  {}", title));
  print_line(fmt::format("  {}", std::string(rule, '=')));
  print_line();
}

// The pointers are dereferenced unchecked, so none may be null. No entries give 0.
std::uint64_t total_size(const std::vector<const types::ModelEntry*>& entries) {
  std::uint64_t total = 0;
  for (const auto* entry : entries) total += entry->size_bytes;
  return total;
}

// Lists the cache, imports, then lists it again, so the closing total covers old and new models
// alike. A failed open or import ends the run with that error, beneath whatever has been printed
// by then.
Outcome import_hf(host::ModelCacheConfig config) {
  print_heading("VEZERAR Model Cache - HuggingFace Import", 41);
  auto opened = co_await ModelCache::open(std::move(config));
  if (!opened) co_return std::move(opened).error();
  ModelCache& cache = *opened;

  // These pointers are used up before the import starts, so nothing depends on them across a call
  // that can add entries.
  const auto before = cache.list_entries();
  if (!before.empty()) {
    print_line("  Already cached:");
    for (const auto* entry : before) {
      print_line(fmt::format("    {} ({})", entry->model_id, mb_text(entry->size_bytes)));
    }
    print_line();
  }

  // The import gives back only ids; size and format are looked up in the cache afterwards. The
  // count is that of the returned ids, while an id without an entry gets no line of its own.
  auto imported = co_await cache.import_huggingface();
  if (!imported) co_return std::move(imported).error();
  if (!imported->empty()) {
    print_line(fmt::format("  Imported {} new models:", imported->size()));
    for (const auto& id : *imported) {
      if (const auto* entry = cache.get(id)) {
        print_line(fmt::format("    + {} ({}, {})", id, mb_text(entry->size_bytes), entry->format));
      }
    }
  } else {
    print_line("  No new models found in HuggingFace cache.");
    print_line("  (All models already registered or no HF cache found)");
  }

  // Fetched anew because `before` knows nothing of what the import added.
  const auto after = cache.list_entries();
  print_line();
  print_line(
      fmt::format("  Total: {} models, {} cached", after.size(), gb_text(total_size(after))));
  print_line();
  co_return base::Result<void>();
}

Outcome list(host::ModelCacheConfig config) {
  print_heading("VEZERAR Model Cache", 19);
  auto opened = co_await ModelCache::open(std::move(config));
  if (!opened) co_return std::move(opened).error();

  // An empty cache is a success with a hint, and returns here because the table is meant for at
  // least one entry.
  const auto entries = opened->list_entries();
  if (entries.empty()) {
    print_line("  No models cached.");
    print_line(fmt::format("  Run '{}' to import from HuggingFace.", kImportHint));
    co_return base::Result<void>();
  }
  print_lines(model_table_lines(entries));
  print_line();
  print_line(fmt::format("  Total: {} models, {}", entries.size(), gb_text(total_size(entries))));
  print_line();
  co_return base::Result<void>();
}

// Only a cache that cannot be opened makes this fail. A model found nowhere is an ordinary
// outcome: it is reported with instructions and the result is still a success.
Outcome resolve(host::ModelCacheConfig config, std::string model_id) {
  print_line();
  print_line(fmt::format("  Resolving: {}", model_id));
  print_line();
  auto opened = co_await ModelCache::open(std::move(config));
  if (!opened) co_return std::move(opened).error();

  const model_cache::ModelLocation location = co_await opened->resolve(model_id);
  print_model_location(model_id, location);
  print_line();
  co_return base::Result<void>();
}

// Success is claimed only for a registration the family can see: one that stayed in this gate's
// cache says so, since no other gate can resolve the model then.
std::string_view registration_text(model_cache::MeshPublication publication) {
  // Without a default label the compiler can warn when an enumerator is added. kUnanswered leaves
  // the switch and shares the final return, which also gives the function a value on every path.
  switch (publication) {
    case model_cache::MeshPublication::kPublished:
      return "  Registered successfully.";
    case model_cache::MeshPublication::kRefused:
      return "  Registered locally only: the storage vantle refused the record, so other gates "
             "cannot resolve this model.";
    case model_cache::MeshPublication::kUnanswered:
      break;
  }
  return "  Registered locally only: no storage vantle answered, so other gates cannot resolve "
         "this model.";
}

Outcome register_model(host::ModelCacheConfig config, std::string model_id,
                       std::filesystem::path path) {
  // The path is shown and recorded as given: a relative path stays relative in the source.
  const std::string given = path.string();
  print_line();
  print_line(fmt::format("  Registering: {} -> {}", model_id, given));
  print_line();
  auto opened = co_await ModelCache::open(std::move(config));
  if (!opened) co_return std::move(opened).error();
  ModelCache& cache = *opened;

  std::string source = "local:" + given;  // g++12 temps
  // `path` is moved away here, which is why its text was copied into `given` beforehand.
  // `model_id` is passed without a move because the lookup below still needs it.
  auto registered = co_await cache.register_model(model_id, std::move(path), std::move(source));
  if (!registered) co_return std::move(registered).error();
  // A registration that stayed local is still a success for the caller; only the text tells the
  // two apart.
  print_line(registration_text(*registered));
  if (const auto* entry = cache.get(model_id)) {
    print_line(fmt::format("    Size:   {}", mb_text(entry->size_bytes)));
    print_line(fmt::format("    Format: {}", entry->format));
    print_line(fmt::format("    Files:  {}", entry->files.size()));
  }
  print_line();
  co_return base::Result<void>();
}

// What the hub directory holds, as status counts it.
struct HubCounts {
  std::size_t models = 0;        // every entry read, of any name or kind
  std::size_t unregistered = 0;  // model directories the cache does not hold
};

// None when the hub directory does not exist or cannot be examined; zero counts when it exists
// but cannot be opened.
std::optional<HubCounts> count_hub(const std::filesystem::path& hub, const ModelCache& cache) {
  std::error_code ec;
  // The error_code overloads keep a file system failure from being thrown, so an unreadable hub
  // costs the status report one section and not the whole run.
  if (!std::filesystem::exists(hub, ec) || ec) return std::nullopt;
  HubCounts counts;
  std::filesystem::directory_iterator it(hub, ec);
  if (ec) return counts;
  // A failed step ends the walk, and what was counted up to then is returned.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    ++counts.models;
    // An entry whose name yields no model id counts as a model but never as unregistered. With
    // three entries, one without an id, one cached and one not, the result is 3 models and 1
    // unregistered.
    const auto id = model_cache::hub_model_id(it->path().filename().string());
    if (id && !cache.is_cached(*id)) ++counts.unregistered;
  }
  return counts;
}

// The local figures are printed before the storage vantle is asked, so they appear even while that
// answer is awaited. The hub section is left out when no hub directory is known or it cannot be
// examined.
Outcome status(host::ModelCacheConfig config) {
  print_heading("VEZERAR Model Cache Status", 26);
  auto opened = co_await ModelCache::open(std::move(config));
  if (!opened) co_return std::move(opened).error();
  const ModelCache& cache = *opened;

  const auto entries = cache.list_entries();
  print_line("  Local cache:");
  print_line(fmt::format("    Models:    {}", entries.size()));
  print_line(fmt::format("    Size:      {}", gb_text(total_size(entries))));

  // Connected means the storage vantle holds at least one model record: one that answers but
  // knows no model shows as offline.
  const auto mesh = co_await cache.list_mesh();
  print_line(fmt::format("    Corlath:  {}", mesh.empty() ? "offline (filesystem-only mode)"
                                                          : "connected (mesh registry active)"));

  if (auto hub = cache.hf_hub_dir()) {
    // The lambda refers to locals of this coroutine, so it must not outlive them; it is awaited at
    // once for that reason. Walking a directory blocks, hence the hand-over to the blocking pool.
    auto count = [&hub, &cache] { return count_hub(*hub, cache); };  // g++12 temps
    const auto counts = co_await base::on_blocking_pool(std::move(count));
    if (counts) {
      print_line();
      print_line("  HuggingFace cache:");
      print_line(fmt::format("    Models:       {}", counts->models));
      print_line(fmt::format("    Unregistered: {}", counts->unregistered));
      if (counts->unregistered > 0) {
        print_line(fmt::format("    Run '{}' to register them", kImportHint));
      }
    }
  }
  print_line();
  co_return base::Result<void>();
}

}  // namespace

// Divides by 1048576 (1024 * 1024), so 1000000 bytes are 0.954 and read "1.0 MB".
std::string mb_text(std::uint64_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

std::string gb_text(std::uint64_t bytes) {
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1073741824.0);
}

// The path comes last because it is the one cell without a fixed width, so a long one shifts no
// other column. The rule keeps its length of 90 whatever the rows hold.
std::vector<std::string> model_table_lines(const std::vector<const types::ModelEntry*>& entries) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("  {} {}  {}  PATH", cell_left("MODEL", 40), cell_right("FORMAT", 10),
                              cell_right("SIZE", 12)));
  lines.push_back("  " + std::string(90, '-'));
  for (const auto* entry : entries) {
    lines.push_back(fmt::format(
        "  {} {}  {}  {}", cell_left(entry->model_id, 40), cell_right(entry->format, 10),
        cell_right(mb_text(entry->size_bytes), 9), entry->local_path.string()));
  }
  return lines;
}

// The alternative held by `location` selects the report: local, remote, or not found for anything
// else. Building lines instead of printing them lets the text be examined without capturing
// standard output.
std::vector<std::string> model_location_lines(std::string_view model_id,
                                              const model_cache::ModelLocation& location) {
  std::vector<std::string> lines;
  if (const auto* local = std::get_if<model_cache::LocalModel>(&location)) {
    const auto& entry = local->entry;
    lines.push_back("  FOUND (local cache)");
    lines.push_back(fmt::format("    Path:   {}", entry.local_path.string()));
    lines.push_back(fmt::format("    Size:   {}", mb_text(entry.size_bytes)));
    lines.push_back(fmt::format("    Format: {}", entry.format));
    lines.push_back(fmt::format("    Cached: {}", entry.cached_at));
    lines.push_back(fmt::format("    Gate:   {}", entry.gate_id));
    // An entry that lists no files drops this line instead of showing a zero.
    if (!entry.files.empty()) lines.push_back(fmt::format("    Files:  {}", entry.files.size()));
  } else if (const auto* remote = std::get_if<model_cache::RemoteModel>(&location)) {
    // The entry belongs to another gate, so the report names that gate as the source to fetch from
    // and shows no path.
    const auto& entry = remote->entry;
    lines.push_back("  FOUND (remote gate)");
    lines.push_back(fmt::format("    Gate:   {}", entry.gate_id));
    lines.push_back(fmt::format("    Size:   {}", mb_text(entry.size_bytes)));
    lines.push_back(
        fmt::format("    Transfer needed: Use mesh discovery to fetch from {}", entry.gate_id));
  } else {
    lines.push_back("  NOT FOUND in local cache or mesh.");
    // An empty string becomes a blank line when printed.
    lines.push_back("");
    lines.push_back("  To cache this model:");
    lines.push_back(
        fmt::format("    1. Download: python3 -c \"from transformers import AutoModel; "
                    "AutoModel.from_pretrained('{}')\"",
                    model_id));
    lines.push_back(fmt::format("    2. Register: {}", kImportHint));
  }
  return lines;
}

void print_model_location(std::string_view model_id, const model_cache::ModelLocation& location) {
  print_lines(model_location_lines(model_id, location));
}

// The configuration is moved in exactly one branch, since each returns. `command` is held by
// value, so `args` stays valid while its members are moved out. Status is the fallback: an
// alternative added to the variant without a branch here would run status.
boost::asio::awaitable<base::Result<void>> run_model_cache_mode(host::ModelCacheConfig config,
                                                                ModelCacheCommands command) {
  auto& value = command.value;
  if (std::holds_alternative<ModelCacheCommands::ImportHf>(value)) {
    co_return co_await import_hf(std::move(config));
  }
  if (std::holds_alternative<ModelCacheCommands::List>(value)) {
    co_return co_await list(std::move(config));
  }
  if (auto* args = std::get_if<ModelCacheCommands::Resolve>(&value)) {
    co_return co_await resolve(std::move(config), std::move(args->model_id));
  }
  if (auto* args = std::get_if<ModelCacheCommands::Register>(&value)) {
    co_return co_await register_model(std::move(config), std::move(args->model_id),
                                      std::move(args->path));
  }
  co_return co_await status(std::move(config));
}

}  // namespace halvex::cli
