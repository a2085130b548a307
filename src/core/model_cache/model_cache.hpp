#pragma once

// The model cache of this gate: which AI models lie here and where, kept in manifest.json in the
// model cache directory and published, model by model, to the family's storage vantle so that
// other gates can find them. A cache is opened for one command and dropped when it ends; model
// files are never copied, an entry only points at them.

#include "base/error_chain.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "host/env_settings.hpp"
#include "types/model_cache.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvex::model_cache {

// The most the manifest holds: its writer refuses more (the model is then not registered) and
// its reader reads no more.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{16} << 20;

// Record keys in the storage vantle: this prefix and the model id.
inline constexpr std::string_view kModelCacheKeyPrefix = "model-cache:";

// Where a model was found.
struct LocalModel {
  types::ModelEntry entry;
};
struct RemoteModel {
  types::ModelEntry entry;
};
struct ModelNotFound {};
using ModelLocation = std::variant<LocalModel, RemoteModel, ModelNotFound>;

// What became of a registration beyond this gate: published to the family's storage vantle, or
// kept in the local cache only because no storage vantle answered (none was found, or the one
// found could not be reached) or the one that answered refused the record.
enum class MeshPublication { kPublished, kUnanswered, kRefused };

class ModelCache {
 public:
  // Creates the cache directory, reads the manifest (a missing one starts empty, a corrupt one
  // starts empty with a warning) and looks the storage vantle up once. Fails only when the
  // directory cannot be made or the manifest exists but cannot be read.
  static boost::asio::awaitable<base::Result<ModelCache>> open(host::ModelCacheConfig config);

  const host::ModelCacheConfig& config() const { return config_; }
  const std::filesystem::path& manifest_path() const { return manifest_path_; }
  const types::CacheManifest& manifest() const { return manifest_; }
  // Whether a storage vantle endpoint was found at opening, in the family of the configuration.
  bool connected() const { return storage_.has_value(); }

  // The entry stored under exactly `model_id`, only while its local_path exists.
  const types::ModelEntry* get(std::string_view model_id) const;
  bool is_cached(std::string_view model_id) const;
  // Every entry whose local_path exists, in the map's order.
  std::vector<const types::ModelEntry*> list_entries() const;
  // Writes the manifest (replacing the file whole).
  boost::asio::awaitable<base::Result<void>> save_manifest();

  // Describes the directory at `path` as an entry, saves the manifest and publishes the entry
  // to the storage vantle (a failed publish is only a warning); answers what became of the
  // publication.
  boost::asio::awaitable<base::Result<MeshPublication>> register_model(std::string model_id,
                                                                       std::filesystem::path path,
                                                                       std::string source);
  // What the storage vantle holds for `model_id` in the family; nothing on any problem.
  boost::asio::awaitable<std::optional<types::ModelEntry>> find_in_mesh(std::string model_id) const;
  // Every entry the storage vantle holds under the prefix, in the order of its keys, all its
  // calls within one bound (host::PeerWaitLimits::mesh_listing, 30 s unless
  // HALVEX_MESH_LISTING_LIMIT_MS says less) and the entries kept together, as JSON text, within a
  // reply's room for its lists (core::ipc::reply_list_room): a listing cut at either ends with a
  // warning that counts the keys not looked up.
  boost::asio::awaitable<std::vector<types::ModelEntry>> list_mesh() const;
  // The local cache first, then the storage vantle.
  boost::asio::awaitable<ModelLocation> resolve(std::string model_id) const;

  // Publishes an entry just saved to the storage vantle; a failure is only a warning. Does
  // nothing without a storage vantle (kUnanswered).
  boost::asio::awaitable<MeshPublication> register_in_mesh(const types::ModelEntry& entry) const;

  // HF_HOME/hub, else $HOME/.cache/huggingface/hub; "HOME not set" when neither is known.
  base::Result<std::filesystem::path> hf_hub_dir() const;
  // Registers every model of the HuggingFace hub cache that is not cached yet; the ids
  // registered by this run, in the order the hub directory listed them.
  boost::asio::awaitable<base::Result<std::vector<std::string>>> import_huggingface();

 private:
  // find_in_mesh with its calls ending by `deadline` at the latest, and the size of the entry's
  // JSON text as the vantle sent it.
  struct FoundEntry {
    types::ModelEntry entry;
    std::size_t json_bytes = 0;
  };
  boost::asio::awaitable<std::optional<FoundEntry>> find_in_mesh_by(
      std::string model_id, std::chrono::steady_clock::time_point deadline) const;

  host::ModelCacheConfig config_;
  std::filesystem::path manifest_path_;
  std::optional<core::secure_channel::AtomicClient> storage_;
  types::CacheManifest manifest_;
};

// The model id a hub directory name stands for ("models--org--name" -> "org/name"); none for a
// name that does not begin with "models--".
std::optional<std::string> hub_model_id(std::string_view dir_name);
// The hub directory name of a model id ("org/name" -> "models--org--name").
std::string hub_dir_name(std::string_view model_id);
// The snapshot of a hub model directory to register: the subdirectory of "snapshots" whose name
// sorts highest byte-wise.
base::Result<std::filesystem::path> select_snapshot(const std::filesystem::path& model_dir);

}  // namespace halvex::model_cache
