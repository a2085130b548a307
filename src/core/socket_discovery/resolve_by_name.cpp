/*
 * Turns a vantle name into a discovery result. resolve_vantle asks the cache first, then hands
 * over to search_by_name, which runs its probes one after the other until one answers. Four of the
 * steps depend on switches in the engine, while the manifest and socket registry steps always take
 * their turn. A result found by a probe goes to cache_result under the key used for the lookup; a
 * miss is logged and not stored, so the next call searches again.
 */
#include "core/socket_discovery/internal/resolve_by_name.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/socket_discovery/engine.hpp"
#include "core/socket_discovery/internal/probes.hpp"
#include "core/socket_discovery/socket_dirs.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <utility>

namespace halvex::core::socket_discovery {
namespace {

namespace asio = boost::asio;

// g++12 temps, throughout this file.

// The steps after the cache, in order; the first answer ends the search.
asio::awaitable<std::optional<DiscoveryResult>> search_by_name(const SocketDiscovery& engine,
                                                               const std::string& name) {
  const std::string family_id = engine.family_id.str();
  if (engine.env_lookup) {
    if (auto found = probe_env_hints(name)) co_return found;
  }
  if (engine.xdg_probe) {
    auto socket_dir = runtime_socket_dir(engine);
    if (auto found = co_await probe_xdg_runtime(name, family_id, std::move(socket_dir))) {
      co_return found;
    }
  }
  if (engine.fallback_dir_probe) {
    auto fallback = fallback_dir(engine);
    if (auto found = co_await probe_fallback_dir(name, family_id, std::move(fallback))) {
      co_return found;
    }
  }
  // This step takes the runtime directory itself, not the "vellix" directory under it that the XDG
  // and registry probes get.
  auto manifest_runtime_dir = runtime_dir(engine);
  auto manifest_fallback_dir = fallback_dir(engine);
  if (auto found = co_await probe_manifests(name, std::move(manifest_runtime_dir),
                                            std::move(manifest_fallback_dir))) {
    co_return found;
  }
  // Worked out again because the earlier value lives only inside the xdg_probe branch and was
  // moved into that probe.
  auto registry_dir = runtime_socket_dir(engine);
  if (auto found = co_await probe_socket_registry(name, std::move(registry_dir))) {
    co_return found;
  }
  if (engine.registry_query) {
    if (auto found = co_await query_registry_for_vantle(engine, name)) co_return found;
  }
  co_return std::nullopt;
}

}  // namespace

// Engine and name are taken by value so that the coroutine frame owns them: search_by_name holds
// references to both across its suspensions.
asio::awaitable<std::optional<DiscoveryResult>> resolve_vantle(SocketDiscovery engine,
                                                               std::string name) {
  std::string key = fmt::format("vantle:{}", name);
  if (engine.cache_enabled) {
    if (auto cached = lookup_cache(engine, key)) co_return cached;
  }
  auto found = co_await search_by_name(engine, name);
  if (!found) {
    base::module_logger(base::log_targets::kSocketDiscoveryEngine)
        ->warn("Socket not found for vantle: {}", name);
    co_return std::nullopt;
  }
  cache_result(engine, std::move(key), *found);
  co_return found;
}

}  // namespace halvex::core::socket_discovery
