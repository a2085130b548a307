#include "packaging/pseudospore/materialize.hpp"

#include "base/asio/blocking.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/outside_file.hpp"
#include "base/unicode_text.hpp"
#include "base/utc_time.hpp"
#include "packaging/pseudospore/internal/toml_string.hpp"
#include "packaging/pseudospore/pseudospore.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

namespace halvex::pseudospore {

namespace {

using internal::toml_string_line;

// The processor architecture this program was built for, by its usual name.
constexpr std::string_view build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string today_utc() {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(base::now_utc())};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()),
                     static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
}

// The value at `pointer`, else the member `member` of an object, else none. A null found counts
// as found.
const boost::json::value* pick(const boost::json::value& result, std::string_view pointer,
                               std::string_view member) {
  boost::system::error_code ec;
  if (const auto* found = result.find_pointer(pointer, ec)) return found;
  if (const auto* object = result.if_object()) {
    if (const auto* found = object->if_contains(member)) return found;
  }
  return nullptr;
}

std::string pretty(const boost::json::value& value) { return json::to_pretty_text(value, true); }

// Each file written whole on the blocking pool, never through a link: the output directory is
// the user's, but others may have put links into the spore directory inside it.
boost::asio::awaitable<std::error_code> write_file(std::filesystem::path path, std::string text) {
  auto write = [path = std::move(path), text = std::move(text)] {
    return write_spore_file(path, text);
  };
  auto pending = base::on_blocking_pool(std::move(write));  // g++12 temps
  co_return co_await std::move(pending);
}

boost::asio::awaitable<std::error_code> make_directory(std::filesystem::path path) {
  auto create = [path = std::move(path)] {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return ec;
  };
  auto pending = base::on_blocking_pool(std::move(create));  // g++12 temps
  co_return co_await std::move(pending);
}

// Files rewritten after the scan: the checksum list itself and the emit receipt by this emit, the
// ingest receipt by every later ingest. Listed, their digests would go stale, and the directory
// would fail its next load.
bool written_after_scan(const ChecksumEntry& entry) {
  return entry.path == "receipts/checksums.blake3" || entry.path == "receipts/nucleus_emit.toml" ||
         entry.path == "receipts/nucleus_ingest.toml";
}

// Everything an emit writes into the spore directory, relative to it: its directories, then its
// files (the emit's manifest and receipt among them).
constexpr std::string_view kEmittedDirectories[] = {"receipts", "provenance", "data"};
constexpr std::string_view kEmittedFiles[] = {"emit_manifest.json",
                                              "scope.toml",
                                              "validation.json",
                                              "receipts/environment.toml",
                                              "provenance/ferment_transcript.json",
                                              "data/content.json",
                                              "README.md",
                                              "receipts/checksums.blake3",
                                              "receipts/nucleus_emit.toml"};

}  // namespace

std::error_code write_spore_file(const std::filesystem::path& path, std::string_view bytes) {
  auto written = base::write_outside_file(path, bytes, {0644, base::Links::refuse});
  if (written) return {};
  // Only a file that opened as something else than a regular file comes without a system error.
  if (!written.error().io) return std::make_error_code(std::errc::invalid_argument);
  return {written.error().io.value(), std::generic_category()};
}

std::optional<std::string> emit_place_problem(const std::filesystem::path& spore_dir) {
  namespace fs = std::filesystem;
  // What is at the path itself, a link not followed; the spore directory is made afresh when it
  // is not there, and so is all inside it.
  const auto problem = [](std::string_view what, const fs::path& path,
                          fs::file_type wanted) -> std::optional<std::string> {
    std::error_code ec;
    const auto found = fs::symlink_status(path, ec).type();
    const std::string shown = base::utf8_lossy(path.native());
    // Nothing there is no problem; a path that cannot even be looked at (a name too long for a
    // file name, say) can never be made either.
    if (found == fs::file_type::none || (ec && found != fs::file_type::not_found)) {
      return fmt::format("{} cannot be looked at: {}: {}", what, shown, ec.message());
    }
    if (found == fs::file_type::not_found || found == wanted) return std::nullopt;
    if (found == fs::file_type::symlink) {
      return fmt::format("{} is a symbolic link: {}", what, shown);
    }
    const std::string_view kind =
        wanted == fs::file_type::directory ? "a directory" : "a regular file";
    return fmt::format("{} is not {}: {}", what, kind, shown);
  };
  if (auto found = problem("Spore directory path", spore_dir, fs::file_type::directory)) {
    return found;
  }
  for (const std::string_view dir : kEmittedDirectories) {
    if (auto found = problem("Spore path", spore_dir / dir, fs::file_type::directory)) return found;
  }
  for (const std::string_view file : kEmittedFiles) {
    if (auto found = problem("Spore path", spore_dir / file, fs::file_type::regular)) return found;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::error_code> materialize_pseudospore(std::filesystem::path output,
                                                                std::string spore_id,
                                                                std::string family_id,
                                                                boost::json::value result) {
  const std::string date = today_utc();

  std::string scope = "[artifact]\n";
  scope += toml_string_line("name", spore_id);
  scope += toml_string_line("version", "1.0.0");
  scope += toml_string_line("type", "pseudoSpore");
  scope += toml_string_line("date", date);
  scope += toml_string_line("origin", "halvex-nucleus-emit");
  scope += toml_string_line("license", "AGPL-3.0-or-later");
  {
    auto step = write_file(output / "scope.toml", std::move(scope));  // g++12 temps
    if (auto ec = co_await std::move(step)) co_return ec;
  }

  boost::json::object module;
  module["checks_passed"] = 1;
  module["checks_total"] = 1;
  module["name"] = "nucleus_emit";
  module["status"] = "PASS";
  boost::json::object validation;
  validation["artifact"] = spore_id;
  validation["date"] = date;
  validation["modules"] = boost::json::array{std::move(module)};
  validation["version"] = "1.0.0";
  {
    auto step = write_file(output / "validation.json", pretty(validation));  // g++12 temps
    if (auto ec = co_await std::move(step)) co_return ec;
  }

  {
    auto step = make_directory(output / "receipts");  // g++12 temps
    if (auto ec = co_await std::move(step)) co_return ec;
  }
  std::string environment = "[hardware]\n";
  environment += toml_string_line("arch", build_architecture());
  environment += "\n[software]\n";
  environment += toml_string_line("emitter", "halvex");
  environment += toml_string_line("family_id", family_id);
  {
    auto step = write_file(output / "receipts" / "environment.toml",
                           std::move(environment));  // g++12 temps
    if (auto ec = co_await std::move(step)) co_return ec;
  }

  {
    auto step = make_directory(output / "provenance");  // g++12 temps
    if (auto ec = co_await std::move(step)) co_return ec;
  }
  const auto* braid = pick(result, "/nodes/resolve_braid/result", "braid");
  boost::json::object transcript;
  transcript["braid"] = braid ? *braid : boost::json::value(boost::json::object{});
  transcript["dataset_id"] = spore_id;
  transcript["spring"] = "nucleus_emit";
  {
    auto step = write_file(output / "provenance" / "ferment_transcript.json",
                           pretty(transcript));  // g++12 temps
    if (auto ec = co_await std::move(step)) co_return ec;
  }

  {
    auto step = make_directory(output / "data");  // g++12 temps
    if (auto ec = co_await std::move(step)) co_return ec;
  }
  const auto* content = pick(result, "/nodes/retrieve_content/result", "content");
  boost::json::value fallback_content =
      boost::json::object{{"spore_id", spore_id}, {"status", "pending"}};
  {
    auto step = write_file(output / "data" / "content.json",
                           pretty(content ? *content : fallback_content));  // g++12 temps
    if (auto ec = co_await std::move(step)) co_return ec;
  }

  const std::string readme =
      fmt::format("# pseudoSpore: {}\n\nEmitted by halvex VEZERAR (family: {}).\nDate: {}\n",
                  spore_id, family_id, date);
  {
    auto step = write_file(output / "README.md", readme);  // g++12 temps
    if (auto ec = co_await std::move(step)) co_return ec;
  }

  // The scan reads and hashes every listed file, data/content.json as large as the emitted
  // content: blocking work, kept off the event loop like the writes.
  auto scan = [output] {
    auto found = compute_checksums(output, {"data", "provenance", "receipts"});
    found.erase(std::remove_if(found.begin(), found.end(), written_after_scan), found.end());
    return found;
  };
  auto scanning = base::on_blocking_pool(std::move(scan));  // g++12 temps
  const std::vector<ChecksumEntry> entries = co_await std::move(scanning);
  {
    auto step = write_file(output / "receipts" / "checksums.blake3",
                           format_checksums(entries));  // g++12 temps
    if (auto ec = co_await std::move(step)) co_return ec;
  }

  base::module_logger(base::log_targets::kModesNucleusIngestMaterialize)
      ->info("  materialized pseudoSpore ({} checksum entries)", entries.size());
  co_return std::error_code();
}

}  // namespace halvex::pseudospore
