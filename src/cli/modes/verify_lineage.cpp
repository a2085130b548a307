#include "cli/modes/verify_lineage.hpp"

#include "base/encoding.hpp"
#include "base/json/number.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/outside_file.hpp"
#include "base/toml_text.hpp"
#include "base/unicode_text.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "host/env_settings.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace halvex::cli {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr std::uint64_t kFamilySeedBytes = 64;
constexpr std::string_view kVerified = "Cryptographic lineage verified ✓";

std::shared_ptr<spdlog::logger> verify_lineage_logger() {
  return base::module_logger(base::log_targets::kModesVerifyLineage);
}

// The metadata of `path`, symbolic links followed; the operating system's error otherwise.
boost::system::result<struct stat> metadata(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return boost::system::error_code(errno, boost::system::system_category());
  }
  return info;
}

// The manifest's top-level `family_id` and `node_id`, each only when it is a string. Anything
// that keeps them from being read leaves them absent without a word.
void read_manifest_ids(const fs::path& manifest, LineageVerificationReport& report) {
  auto text = base::read_utf8_file(manifest.native());
  if (!text) return;
  auto document = base::parse_toml(*text, manifest.native());
  if (!document) return;
  if (const auto* family = document->get_as<std::string>("family_id")) {
    report.family_id = family->get();
  }
  if (const auto* node = document->get_as<std::string>("node_id")) report.node_id = node->get();
}

// Every entry the listing yields, whatever its kind, or none when the listing fails.
std::optional<std::size_t> count_directory_entries(const fs::path& directory) {
  std::error_code ec;
  fs::directory_iterator entries(directory, ec);
  if (ec) return std::nullopt;
  std::size_t count = 0;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    ++count;
  }
  return count;
}

// The spore directory may come from anywhere: the seed is read only when it is a small regular
// file, so a FIFO or a device in its place is refused at once instead of holding the run.
base::Result<std::string> read_bytes(const fs::path& path) {
  auto read = base::read_outside_file(path, {base::kSmallOutsideFileCap, base::Links::follow});
  if (read) return std::move(*read);
  if (read.error().io) return base::ErrorChain::from_io(read.error().io);
  return base::ErrorChain::because(std::move(read.error().reason));
}

// What the security vantle said of the lineage, as lines for the report's checks.
std::vector<std::string> verdict_lines(const bj::value& result) {
  const bj::object* answer = result.if_object();
  const bj::value* valid = answer ? answer->if_contains("valid") : nullptr;
  if (valid && valid->is_bool() && valid->get_bool()) {
    std::vector<std::string> lines{std::string(kVerified)};
    if (const auto generation = json::whole_count(answer->if_contains("generation"))) {
      lines.push_back(fmt::format("Generation: {}", *generation));
    }
    if (const bj::value* parent = answer->if_contains("parent_id"); parent && parent->is_string()) {
      lines.push_back(fmt::format("Parent: {}", std::string_view(parent->get_string())));
    }
    return lines;
  }
  const bj::value* reason = answer ? answer->if_contains("reason") : nullptr;
  const std::string_view why =
      reason && reason->is_string() ? std::string_view(reason->get_string()) : "Unknown";
  return {fmt::format("Cryptographic verification failed: {}", why)};
}

// Asks the security vantle whether the spore's lineage holds. An error is a verification that
// could not be started; its message becomes a warning.
boost::asio::awaitable<base::Result<std::vector<std::string>>> verify_lineage_cryptographically(
    fs::path path, LineageVerificationReport report) {
  const std::string vantle = host::env_text("HALVEX_SECURITY_PROVIDER").value_or("ferrox");
  auto discovering = core::secure_channel::discover_vantle_with_fallback(vantle);  // g++12 temps
  auto client = co_await std::move(discovering);
  if (!client) {
    co_return std::move(client).error().context(
        fmt::format("{} not available for cryptographic verification", vantle));
  }
  verify_lineage_logger()->debug("{} discovered, performing cryptographic verification", vantle);

  const fs::path seed_path = path / ".family.seed";
  if (!metadata(seed_path)) {
    co_return std::vector<std::string>{"Cryptographic verification skipped: no seed file"};
  }
  auto seed = read_bytes(seed_path);
  if (!seed) co_return std::move(seed).error();

  bj::object params;
  params["family_id"] = report.family_id.value_or("unknown");
  params["node_id"] = report.node_id.value_or("unknown");
  params["seed"] = base::base64_encode(std::string_view(*seed));
  auto calling = client->call("lineage.verify", bj::value(std::move(params)));  // g++12 temps
  auto answer = co_await std::move(calling);
  if (!answer) {
    co_return std::vector<std::string>{
        fmt::format("Ferrox verification call failed: {}", answer.error().message())};
  }
  co_return verdict_lines(*answer);
}

}  // namespace

boost::asio::awaitable<base::Result<LineageVerificationReport>> verify_spore(fs::path path,
                                                                             bool detailed) {
  LineageVerificationReport report;
  const auto info = metadata(path);
  if (!info) co_return base::ErrorChain::from_io(info.error());

  if (!S_ISDIR(info->st_mode)) {
    const auto size = static_cast<std::uint64_t>(info->st_size);
    if (size == 32) {
      report.checks.emplace_back("Valid hash file (32 bytes)");
    } else if (size == kFamilySeedBytes) {
      report.checks.emplace_back("Valid seed file (64 bytes)");
    } else {
      report.warnings.push_back(fmt::format("Unknown file format ({} bytes)", size));
    }
    if (detailed) {
      // A lineage is verified on a spore directory only; a verification that was asked for and
      // not made is never a pass.
      report.warnings.emplace_back("Cryptographic verification skipped: not a spore directory");
      report.valid = false;
    }
    co_return report;
  }
  report.checks.emplace_back("Directory exists");

  const fs::path manifest = path / "manifest.toml";
  if (!metadata(manifest)) {
    report.warnings.emplace_back("No manifest.toml found");
  } else {
    report.checks.emplace_back("Manifest found");
    read_manifest_ids(manifest, report);
  }

  const fs::path seed = path / ".family.seed";
  if (!metadata(seed)) {
    report.warnings.emplace_back("No .family.seed found");
  } else if (const auto seed_info = metadata(seed)) {
    const auto size = static_cast<std::uint64_t>(seed_info->st_size);
    if (size == kFamilySeedBytes) {
      report.checks.emplace_back("Family seed valid (64 bytes)");
    } else {
      report.valid = false;
      report.warnings.push_back(
          fmt::format("Family seed invalid size: {} bytes (expected 64)", size));
    }
  }

  const fs::path vantles = path / "vantles";
  if (!metadata(vantles)) {
    report.warnings.emplace_back("No vantles directory found");
  } else if (const auto count = count_directory_entries(vantles)) {
    report.checks.push_back(fmt::format("Vantles directory: {} binaries", *count));
  }

  if (detailed) {
    auto verifying = verify_lineage_cryptographically(path, report);  // g++12 temps
    auto lines = co_await std::move(verifying);
    if (lines) {
      report.checks.insert(report.checks.end(), lines->begin(), lines->end());
    } else {
      report.warnings.push_back(
          fmt::format("Cryptographic verification skipped: {}", lines.error().message()));
    }
    // The verification was asked for: only a confirmed lineage passes, so a rejection, a failed
    // call, a missing seed or an absent security vantle fail the spore.
    const bool confirmed =
        lines && std::find(lines->begin(), lines->end(), kVerified) != lines->end();
    if (!confirmed) report.valid = false;
  }
  co_return report;
}

boost::asio::awaitable<base::Result<void>> run_verify_lineage(fs::path path, bool detailed) {
  const auto log = verify_lineage_logger();
  log->info("🔍 halvex Lineage Verification");
  log->info("Path: {}", base::path_text(path));
  if (!metadata(path))
    co_return base::ErrorChain::because(fmt::format("Path not found: {}", base::path_text(path)));

  auto verifying = verify_spore(path, detailed);  // g++12 temps
  auto verified = co_await std::move(verifying);
  if (!verified) co_return std::move(verified).error();
  const LineageVerificationReport& report = *verified;

  if (report.valid) {
    log->info("✅ Lineage verification PASSED");
  } else {
    log->info("❌ Lineage verification FAILED");
  }
  if (report.family_id) log->info("   Family ID: {}", *report.family_id);
  if (report.node_id) log->info("   Node ID: {}", *report.node_id);
  for (const auto& check : report.checks) log->info("   ✓ {}", check);
  for (const auto& warning : report.warnings) log->warn("   ⚠️ {}", warning);

  if (!report.valid) co_return base::ErrorChain::because("Lineage verification failed");
  co_return base::Result<void>();
}

}  // namespace halvex::cli
