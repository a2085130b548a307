#include "core/model_cache/model_cache.hpp"

#include "base/ascii_case.hpp"
#include "base/asio/blocking.hpp"
#include "base/asio/deadline.hpp"
#include "base/json/list_budget.hpp"
#include "base/kept_file.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/outside_file.hpp"
#include "base/unicode_text.hpp"
#include "base/utc_time.hpp"
#include "core/ipc/reply_bound.hpp"
#include "host/default_provider.hpp"
#include "types/vantles.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

namespace halvex::model_cache {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::ErrorChain;

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kModelCache);
}

// A path as messages show it: its bytes, with what is not UTF-8 replaced.
std::string shown(const fs::path& path) { return base::utf8_lossy(path.native()); }

ErrorChain fs_error(const std::error_code& ec) {
  return ErrorChain::from_io(boost::system::error_code(ec),
                             fmt::format("{} (os error {})", ec.message(), ec.value()));
}

// A metadata query that follows symbolic links; only whether it succeeds matters.
bool metadata_readable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The manifest, written and read back with one cap.
base::KeptFile manifest_file(const fs::path& path) {
  return {path, kMaxManifestBytes, "Model cache manifest"};
}

// The whole file as UTF-8 text, up to the cap its writer keeps to. The cache directory may be
// shared with others, so the manifest is read only as a regular file, and a FIFO or a device in
// its place is refused at once.
base::Result<std::string> read_text_file(const fs::path& path) {
  auto read = base::read_outside_file(path, {kMaxManifestBytes});
  if (!read) {
    const base::OutsideReadError& error = read.error();
    if (error.io) return fs_error(std::error_code(error.io.value(), std::generic_category()));
    return ErrorChain::because(error.reason);
  }
  if (!base::is_valid_utf8(*read)) return ErrorChain::because("stream did not contain valid UTF-8");
  return std::move(*read);
}

std::string model_key(std::string_view model_id) {
  return std::string(kModelCacheKeyPrefix) + std::string(model_id);
}

// The params of the calls that address one record: members in ascending key order.
boost::json::value record_params(std::string_view family_id, std::string_view model_id) {
  boost::json::object params;
  params.emplace("family_id", family_id);
  params.emplace("key", model_key(model_id));
  return params;
}

struct CollectedFiles {
  std::vector<types::ModelFile> files;
  std::uint64_t total_bytes = 0;
};

// `entry` with `root` taken off its front; the whole path when root is not its prefix.
std::string relative_text(const fs::path& root, const fs::path& entry) {
  const std::string& root_text = root.native();
  std::string_view rest = entry.native();
  if (rest.substr(0, root_text.size()) == root_text) {
    rest.remove_prefix(root_text.size());
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  }
  return base::utf8_lossy(rest);
}

// Every file below `root`, directories reached through symbolic links included. A directory is
// entered once by (device, inode), so a link back to an ancestor does not walk forever. Files of
// one listing come in listing order; the directories found in a listing are walked after it,
// the last found first.
base::Result<CollectedFiles> collect_model_files(const fs::path& root) {
  CollectedFiles out;
  std::set<std::pair<dev_t, ino_t>> entered;
  if (struct stat info{}; ::stat(root.c_str(), &info) == 0) {
    entered.emplace(info.st_dev, info.st_ino);
  }
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fs_error(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path path = dir / it->path().filename();
      std::error_code canonical_ec;
      fs::path resolved = fs::canonical(path, canonical_ec);
      if (canonical_ec) resolved = path;
      struct stat info {};
      if (::stat(resolved.c_str(), &info) != 0 && ::lstat(path.c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        if (entered.emplace(info.st_dev, info.st_ino).second) stack.push_back(path);
        continue;
      }
      const auto size = static_cast<std::uint64_t>(info.st_size);
      out.total_bytes += size;
      out.files.push_back(types::ModelFile{relative_text(root, path), size, std::nullopt});
    }
    if (ec) return fs_error(ec);
  }
  return out;
}

// The text after the last "." of a file name, unless that "." begins the name.
std::optional<std::string_view> extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The weight format, from the names directly in `root`: the first name that tells decides.
std::string detect_model_format(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return "huggingface";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = base::utf8_lossy(it->path().filename().native());
    const auto ext = extension(name);
    if (name.ends_with(".safetensors")) return "safetensors";
    if (ext && base::equals_ignoring_ascii_case(*ext, "gguf")) return "gguf";
    if (ext && base::equals_ignoring_ascii_case(*ext, "bin") &&
        name.find("pytorch") != std::string::npos) {
      return "pytorch";
    }
  }
  return "huggingface";
}

// The names in a directory in listing order, and the error that ended the listing early.
struct Listing {
  std::vector<fs::path> names;
  std::optional<std::error_code> error;
};

Listing list_names(const fs::path& dir) {
  Listing out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.names.push_back(it->path().filename());
  }
  if (ec) out.error = ec;
  return out;
}

}  // namespace

asio::awaitable<base::Result<ModelCache>> ModelCache::open(host::ModelCacheConfig config) {
  const auto log = logger();
  ModelCache cache;
  cache.config_ = std::move(config);
  const fs::path& dir = cache.config_.cache_dir;

  auto make_dir = [&dir] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec;
  };
  if (const std::error_code ec = co_await base::on_blocking_pool(std::move(make_dir))) {
    co_return fs_error(ec).context("Failed to create model cache directory");
  }
  cache.manifest_path_ = dir / "manifest.json";

  if (metadata_readable(cache.manifest_path_)) {
    auto read = [&cache] { return read_text_file(cache.manifest_path_); };
    auto text = co_await base::on_blocking_pool(std::move(read));
    if (!text) co_return text.error();
    auto manifest = types::CacheManifest::deserialize(*text);
    if (manifest) {
      cache.manifest_ = std::move(*manifest);
    } else {
      // The new one would replace it at the next save: what it held is kept beside it.
      log->warn("Corrupt manifest, creating new: {}", manifest.error().message);
      base::set_aside_kept_file(manifest_file(cache.manifest_path_), "it does not parse", *log);
    }
  }

  // The storage capability's usual provider, which is corlath also when that default is off. It
  // is looked for in the family the cache publishes to, however that family was found (seed,
  // FAMILY_ID or HALVEX_FAMILY_ID): a lookup in another family would find nothing, or a store of
  // another family.
  std::string vantle(host::default_provider_for_capability("storage").value_or("corlath"));
  std::optional<std::string> family = cache.config_.family_id;  // g++12 temps
  // The cache works on without it: not finding it is no warning.
  auto storage = co_await core::secure_channel::discover_vantle_with_fallback(
      std::move(vantle), std::move(family), spdlog::level::debug);
  if (storage) {
    cache.storage_ = std::move(*storage);
    log->info("Corlath connected for model registry");
  } else {
    log->debug("Corlath not available (filesystem fallback): {}", storage.error().message());
  }

  log->info("Model cache initialized: {} ({} models cached, Corlath: {})", shown(dir),
            cache.manifest_.models.size(), cache.connected() ? "connected" : "offline");
  co_return cache;
}

const types::ModelEntry* ModelCache::get(std::string_view model_id) const {
  const auto found = manifest_.models.find(std::string(model_id));
  if (found == manifest_.models.end()) return nullptr;
  if (!metadata_readable(found->second.local_path)) return nullptr;
  return &found->second;
}

bool ModelCache::is_cached(std::string_view model_id) const { return get(model_id) != nullptr; }

std::vector<const types::ModelEntry*> ModelCache::list_entries() const {
  std::vector<const types::ModelEntry*> out;
  for (const auto& [id, entry] : manifest_.models) {
    if (metadata_readable(entry.local_path)) out.push_back(&entry);
  }
  return out;
}

asio::awaitable<base::Result<void>> ModelCache::save_manifest() {
  auto text = manifest_.to_pretty_json();
  if (!text) co_return ErrorChain::because(text.error().message);
  // Replaced whole, so that a reader of the family's view never sees half a manifest.
  // One the next start could not read back is not written: the call fails, the last one stays.
  auto write = [this, &text] {
    return base::write_kept_file(manifest_file(manifest_path_), *text);
  };
  if (const std::error_code ec = co_await base::on_blocking_pool(std::move(write))) {
    co_return fs_error(ec);
  }
  co_return base::Result<void>();
}

asio::awaitable<base::Result<MeshPublication>> ModelCache::register_model(std::string model_id,
                                                                          fs::path path,
                                                                          std::string source) {
  if (!metadata_readable(path)) {
    co_return ErrorChain::because(fmt::format("Model path does not exist: {}", shown(path)));
  }
  auto collect = [&path] { return collect_model_files(path); };
  auto collected = co_await base::on_blocking_pool(std::move(collect));
  if (!collected) co_return collected.error();
  std::string cached_at = base::to_rfc3339_offset(base::now_utc());
  auto detect = [&path] { return detect_model_format(path); };
  std::string format = co_await base::on_blocking_pool(std::move(detect));

  types::ModelEntry entry;
  entry.model_id = model_id;
  entry.local_path = path;
  entry.size_bytes = collected->total_bytes;
  entry.source = std::move(source);
  entry.cached_at = std::move(cached_at);
  entry.gate_id = config_.gate_id;
  entry.format = std::move(format);
  entry.files = std::move(collected->files);

  logger()->info("Registered model '{}' ({:.1f} MB) at {}", model_id,
                 static_cast<double>(entry.size_bytes) / 1048576.0, shown(path));
  manifest_.models.insert_or_assign(model_id, entry);
  auto saved = co_await save_manifest();
  if (!saved) co_return saved.error();
  co_return co_await register_in_mesh(entry);
}

asio::awaitable<MeshPublication> ModelCache::register_in_mesh(
    const types::ModelEntry& entry) const {
  if (!storage_) co_return MeshPublication::kUnanswered;
  auto value = entry.to_json_value();
  // The save that came first refused this entry already.
  if (!value) co_return MeshPublication::kUnanswered;
  boost::json::object params;
  params.emplace("family_id", config_.family_id);
  params.emplace("key", model_key(entry.model_id));
  params.emplace("value", std::move(*value));
  boost::json::value sent(std::move(params));
  auto stored = co_await storage_->call("storage.store", std::move(sent));
  if (!stored) {
    logger()->warn("Corlath registration failed (model still cached locally): {}",
                   stored.error().message());
    // An answer that is not a result is a refusal; any other failure means the vantle never
    // answered.
    const auto& detail = stored.error().detail;
    const bool refused = std::holds_alternative<core::ipc::IpcError::JsonRpcError>(detail) ||
                         std::holds_alternative<core::ipc::IpcError::MissingResult>(detail);
    co_return refused ? MeshPublication::kRefused : MeshPublication::kUnanswered;
  }
  logger()->info("Registered '{}' with Corlath mesh registry", entry.model_id);
  co_return MeshPublication::kPublished;
}

asio::awaitable<std::optional<types::ModelEntry>> ModelCache::find_in_mesh(
    std::string model_id) const {
  auto found =
      co_await find_in_mesh_by(std::move(model_id), std::chrono::steady_clock::time_point::max());
  if (!found) co_return std::nullopt;
  co_return std::move(found->entry);
}

asio::awaitable<std::optional<ModelCache::FoundEntry>> ModelCache::find_in_mesh_by(
    std::string model_id, std::chrono::steady_clock::time_point deadline) const {
  if (!storage_) co_return std::nullopt;
  auto exists_params = record_params(config_.family_id, model_id);
  auto exists = co_await storage_->with_timeout(base::time_left(deadline, storage_->timeout))
                    .call("storage.exists", std::move(exists_params));
  if (!exists) {
    logger()->debug("Corlath mesh existence check failed: {}", exists.error().message());
    co_return std::nullopt;
  }
  const auto* flag = exists->is_object() ? exists->get_object().if_contains("exists") : nullptr;
  if (!flag || !flag->is_bool() || !flag->get_bool()) co_return std::nullopt;

  auto retrieve_params = record_params(config_.family_id, model_id);
  auto retrieved = co_await storage_->with_timeout(base::time_left(deadline, storage_->timeout))
                       .call("storage.retrieve", std::move(retrieve_params));
  if (!retrieved) {
    logger()->debug("Corlath mesh retrieve failed: {}", retrieved.error().message());
    co_return std::nullopt;
  }
  const auto* data = retrieved->is_object() ? retrieved->get_object().if_contains("data") : nullptr;
  if (!data || data->is_null()) co_return std::nullopt;
  auto entry = types::ModelEntry::deserialize(*data);
  if (!entry) co_return std::nullopt;
  co_return FoundEntry{std::move(*entry), json::text_length(*data)};
}

asio::awaitable<std::vector<types::ModelEntry>> ModelCache::list_mesh() const {
  std::vector<types::ModelEntry> out;
  if (!storage_) co_return out;
  // One bound over the listing and every lookup after it, and one over what it keeps.
  const auto limit = host::peer_wait_limits_from_env().mesh_listing;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  json::ListBudget room(core::ipc::reply_list_room());
  boost::json::object params;
  params.emplace("family_id", config_.family_id);
  params.emplace("prefix", kModelCacheKeyPrefix);
  boost::json::value sent(std::move(params));
  auto listed = co_await storage_->with_timeout(base::time_left(deadline, storage_->timeout))
                    .call("storage.list", std::move(sent));
  if (!listed) {
    logger()->debug("Corlath mesh list failed: {}", listed.error().message());
    co_return out;
  }
  const auto* keys = listed->is_object() ? listed->get_object().if_contains("keys") : nullptr;
  if (!keys || !keys->is_array()) co_return out;
  const auto& listed_keys = keys->get_array();
  for (std::size_t i = 0; i < listed_keys.size(); ++i) {
    const auto& key = listed_keys[i];
    if (!key.is_string()) continue;
    if (base::time_left(deadline, limit) == std::chrono::nanoseconds::zero()) {
      logger()->warn("Corlath mesh listing ended at its bound of {}ms: {} of {} keys not looked up",
                     limit.count(), listed_keys.size() - i, listed_keys.size());
      break;
    }
    std::string_view id = key.get_string();
    if (id.starts_with(kModelCacheKeyPrefix)) id.remove_prefix(kModelCacheKeyPrefix.size());
    auto found = co_await find_in_mesh_by(std::string(id), deadline);
    if (!found) continue;
    if (!room.take(found->json_bytes)) {
      logger()->warn("Corlath mesh listing cut at {} bytes: {} of {} keys not kept",
                     core::ipc::reply_list_room(), listed_keys.size() - i, listed_keys.size());
      break;
    }
    out.push_back(std::move(found->entry));
  }
  co_return out;
}

asio::awaitable<ModelLocation> ModelCache::resolve(std::string model_id) const {
  if (const auto* local = get(model_id)) co_return LocalModel{*local};
  auto remote = co_await find_in_mesh(std::move(model_id));
  if (remote) co_return RemoteModel{std::move(*remote)};
  co_return ModelNotFound{};
}

base::Result<fs::path> ModelCache::hf_hub_dir() const {
  if (config_.hf_home) return fs::path(*config_.hf_home) / "hub";
  auto home = host::env_text("HOME");
  if (!home) return ErrorChain::because("HOME not set");
  return fs::path(*home) / ".cache" / "huggingface" / "hub";
}

asio::awaitable<base::Result<std::vector<std::string>>> ModelCache::import_huggingface() {
  const auto log = logger();
  auto hub = hf_hub_dir();
  if (!hub) co_return hub.error();
  std::vector<std::string> imported;
  if (!metadata_readable(*hub)) co_return imported;

  // A listing that fails part way still gives the models listed before the failure their turn,
  // as a reader taking one entry at a time would.
  auto list = [&hub] { return list_names(*hub); };
  const Listing listing = co_await base::on_blocking_pool(std::move(list));
  for (const fs::path& name_path : listing.names) {
    const std::string name = base::utf8_lossy(name_path.native());
    const auto model_id = hub_model_id(name);
    if (!model_id || is_cached(*model_id)) continue;

    const fs::path model_dir = *hub / hub_dir_name(*model_id);
    base::Result<MeshPublication> registered = MeshPublication::kUnanswered;
    if (!metadata_readable(model_dir)) {
      registered = ErrorChain::because(fmt::format(
          "HuggingFace model '{}' not found in cache at {}", *model_id, shown(model_dir)));
    } else if (auto snapshot = select_snapshot(model_dir); !snapshot) {
      registered = snapshot.error();
    } else {
      std::string source = fmt::format("huggingface:{}", *model_id);
      registered = co_await register_model(*model_id, *snapshot, std::move(source));
    }
    if (registered) {
      imported.push_back(*model_id);
    } else {
      log->debug("Skipping {}: {}", name, registered.error().message());
    }
  }
  if (!imported.empty()) log->info("Imported {} models from HuggingFace cache", imported.size());
  if (listing.error) co_return fs_error(*listing.error);
  co_return imported;
}

std::optional<std::string> hub_model_id(std::string_view dir_name) {
  constexpr std::string_view kPrefix = "models--";
  if (!dir_name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = dir_name.substr(kPrefix.size());
  std::string id;
  for (std::size_t i = 0; i < rest.size();) {
    if (rest.substr(i, 2) == "--") {
      id.push_back('/');
      i += 2;
    } else {
      id.push_back(rest[i]);
      ++i;
    }
  }
  return id;
}

std::string hub_dir_name(std::string_view model_id) {
  std::string name = "models--";
  for (char c : model_id) {
    if (c == '/') {
      name.append("--");
    } else {
      name.push_back(c);
    }
  }
  return name;
}

base::Result<fs::path> select_snapshot(const fs::path& model_dir) {
  const fs::path snapshots = model_dir / "snapshots";
  if (!metadata_readable(snapshots)) {
    return ErrorChain::because(fmt::format("No snapshots directory in {}", shown(model_dir)));
  }
  std::error_code ec;
  fs::directory_iterator it(snapshots, ec);
  if (ec) return fs_error(ec);
  std::optional<std::string> highest;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // A link to a directory is not a snapshot: the entry's own type counts.
    const fs::file_status own = it->symlink_status(type_ec);
    if (type_ec || !fs::is_directory(own)) continue;
    std::string name = it->path().filename().native();
    if (!highest || name > *highest) highest = std::move(name);
  }
  if (!highest) {
    return ErrorChain::because(fmt::format("No snapshot found in {}", shown(snapshots)));
  }
  return snapshots / *highest;
}

}  // namespace halvex::model_cache
