#include "host/family_id.hpp"

#include "base/encoding.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/outside_file.hpp"
#include "base/unicode_text.hpp"
#include "host/env_settings.hpp"
#include "host/internal/path_checks.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

namespace halvex::host {
namespace {

constexpr const char* kSeedFileName = ".family.seed";
constexpr std::size_t kSeedPartSize = 32;
// The family id names the family by the first bytes of its genesis seed.
constexpr std::size_t kFamilyIdBytes = 8;
// A prototype tag that early gates carried as their family; it names no real family.
constexpr std::string_view kRetiredFamilyTag = "nat0";

std::shared_ptr<spdlog::logger> family_id_logger() {
  return base::module_logger(base::log_targets::kFamilyDiscovery);
}

// What a usable seed file yields. The genesis seed and the node key are family secrets: they
// stay in this record, are wiped when it goes, and only the family id leaves this file.
struct FamilySeed {
  std::string family_id;
  std::filesystem::path path;
  std::array<unsigned char, kSeedPartSize> genesis{};
  std::optional<std::array<unsigned char, kSeedPartSize>> node_key;

  FamilySeed() = default;
  FamilySeed(const FamilySeed&) = default;
  FamilySeed& operator=(const FamilySeed&) = default;
  ~FamilySeed() {
    OPENSSL_cleanse(genesis.data(), genesis.size());
    if (node_key) OPENSSL_cleanse(node_key->data(), node_key->size());
  }
};

// The first bytes of a seed file (all that is ever used) and its whole size. Nothing beyond the
// used part is kept.
struct SeedFileHead {
  std::array<unsigned char, 2 * kSeedPartSize> bytes{};
  std::size_t size = 0;

  SeedFileHead() = default;
  SeedFileHead(const SeedFileHead&) = delete;
  SeedFileHead& operator=(const SeedFileHead&) = delete;
  ~SeedFileHead() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// A seed may stand in the working directory or on removable media, where anyone can leave a FIFO
// or a device in its place: it is read only as a small regular file, and links are followed since
// a user may well link a seed kept elsewhere. The reason when it cannot be read.
std::optional<std::string> read_seed_file(const std::filesystem::path& path, SeedFileHead& head) {
  auto read = base::read_outside_file(path, {base::kSmallOutsideFileCap, base::Links::follow});
  if (!read) return std::move(read.error().reason);
  std::string& content = *read;
  head.size = content.size();
  std::copy_n(content.begin(), std::min(content.size(), head.bytes.size()), head.bytes.begin());
  OPENSSL_cleanse(content.data(), content.size());
  return std::nullopt;
}

std::optional<FamilySeed> find_family_seed() {
  const auto log = family_id_logger();
  for (const auto& path : family_seed_search_list()) {
    if (!internal::exists_at(path)) {
      log->debug("Seed file not found: {}", base::path_text(path));
      continue;
    }
    SeedFileHead head;
    if (const auto failure = read_seed_file(path, head)) {
      log->warn("Failed to read seed file {}: {}", base::path_text(path), *failure);
      continue;
    }
    if (head.size < kSeedPartSize) {
      log->warn("Seed file too short: {} bytes (need at least 32)", head.size);
      continue;
    }
    std::optional<FamilySeed> seed(std::in_place);
    seed->family_id = base::hex_encode(std::span(head.bytes.data(), kFamilyIdBytes));
    seed->path = path;
    std::copy_n(head.bytes.begin(), kSeedPartSize, seed->genesis.begin());
    if (head.size >= 2 * kSeedPartSize) {
      seed->node_key.emplace();
      std::copy_n(head.bytes.begin() + kSeedPartSize, kSeedPartSize, seed->node_key->begin());
    }
    log->info("🧬 Read family seed: genesis={} bytes, node_key={} bytes", seed->genesis.size(),
              seed->node_key ? seed->node_key->size() : 0);
    return seed;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::filesystem::path> family_seed_search_list() {
  std::vector<std::filesystem::path> places;
  places.emplace_back(kSeedFileName);

  std::filesystem::path data_home;
  if (auto xdg = host::env_text("XDG_DATA_HOME")) {
    data_home = std::move(*xdg);
  } else {
    const auto home = host::env_text("HOME");
    data_home = (home ? *home : std::string(".")) + "/.local/share";
  }
  places.push_back(data_home / "halvex" / kSeedFileName);

  if (const auto user = host::env_text("USER")) {
    const std::filesystem::path media = "/media/" + *user;
    places.push_back(media / "halvex" / kSeedFileName);
    places.push_back(media / "halvex1" / "halvex" / kSeedFileName);
    places.push_back(media / "halvex21" / "halvex" / kSeedFileName);
  }
  return places;
}

std::string discover_family_id() {
  if (auto seed = find_family_seed()) {
    family_id_logger()->info("🧬 Family ID from seed file {}: {}", base::path_text(seed->path),
                             seed->family_id);
    return std::move(seed->family_id);
  }

  const auto log = family_id_logger();
  if (auto family = host::env_text("FAMILY_ID")) {
    if (*family == kRetiredFamilyTag) {
      log->warn(
          "⚠️ FAMILY_ID='nat0' is a deprecated prototype tag — ignoring. Derive from "
          ".family.seed "
          "instead.");
    } else if (!family->empty()) {
      log->info("🧬 Family ID from FAMILY_ID env: {}", *family);
      return std::move(*family);
    }
  }

  if (auto family = host::env_text("HALVEX_FAMILY_ID");
      family && !family->empty() && *family != kRetiredFamilyTag) {
    log->info("🧬 Family ID from HALVEX_FAMILY_ID env: {}", *family);
    return std::move(*family);
  }

  log->warn("⚠️ No family seed found, using default (development mode)");
  return "default";
}

}  // namespace halvex::host
