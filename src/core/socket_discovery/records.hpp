#pragma once

// The socket discovery engine record and its answer: where a vantle was found, how to reach it
// and what the finding place taught about it. The engine's operations work on these records:
// the directories and environment lookups (socket_dirs.hpp), the probes (probes.hpp), and the
// resolutions with their result cache built on them.

#include "base/shared_text.hpp"
#include "types/endpoint.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvex::core::socket_discovery {

// Where an answer came from.
struct DiscoverySource {
  enum class Kind : std::uint8_t {
    Environment,     // an environment variable (the label says which)
    XdgRuntime,      // the runtime socket directory
    AbstractSocket,  // the Linux abstract socket namespace
    FallbackDir,     // the fallback socket directory
    Manifest,        // a vantle manifest
    RegistryFile,    // the socket registry file
    Registry,        // the discovery registry behind the Neural API
    TcpFallback,     // a TCP port
  };

  Kind kind = Kind::Environment;
  // The Environment label: the name of the variable that matched, or "<NAME>_*" for the
  // environment tier. Empty for every other kind.
  base::SharedText label;

  static DiscoverySource environment(base::SharedText label) {
    return DiscoverySource{Kind::Environment, std::move(label)};
  }
  static DiscoverySource of(Kind kind) { return DiscoverySource{kind, {}}; }

  // "Environment(\"FERROX_SOCKET\")", "XdgRuntime", ...: for log lines and test failures.
  std::string debug_text() const;

  friend bool operator==(const DiscoverySource&, const DiscoverySource&) = default;
};

// One answer. A plain value: copies are whole and independent (shared texts are immutable).
struct DiscoveryResult {
  DiscoverySource source;
  // The socket's path when the endpoint is a Unix socket path; empty otherwise.
  std::filesystem::path socket_path;
  // What the finding place said the vantle offers (manifest, registry file, registry answer).
  std::vector<std::string> capabilities;
  types::TransportEndpoint endpoint;
  // The vantle the answer was found for; absent for a capability-socket answer.
  std::optional<base::SharedText> name;

  friend bool operator==(const DiscoveryResult&, const DiscoveryResult&) = default;
};

// A cached answer with the monotonic instant at which it was stored.
struct CachedDiscovery {
  DiscoveryResult result;
  std::chrono::steady_clock::time_point cached_at;
};

// The result cache of one engine. Keys carry the prefix of the resolution that stored them:
// "endpoint:<name>", "vantle:<name>", "capability:<capability>". Entries are replaced by a newer
// store under the same key and never removed; expiry is decided when an entry is read. The lock
// is held for the map access and the copy only, never across an await.
struct DiscoveryCache {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, CachedDiscovery> entries;
};

// The socket discovery engine. Every engine in the system runs with the defaults of `make`;
// the fields are public so that tests and special callers can point an engine elsewhere.
// Copies of an engine share its cache.
struct SocketDiscovery {
  // The family id of family-scoped socket names and of the Neural API socket search.
  base::SharedText family_id;
  // An explicit Neural API socket for the registry tier.
  std::optional<std::filesystem::path> neural_api_socket;
  // A configured runtime directory (used when it exists) and fallback socket directory.
  std::optional<std::filesystem::path> runtime_dir_override;
  std::optional<std::filesystem::path> fallback_dir_override;
  // The host of TCP fallback probes that have none of their own.
  base::SharedText tcp_host = "127.0.0.1";
  // Cache lifetime in whole seconds.
  std::uint64_t cache_ttl_secs = 60;
  // The base of the TCP port derived from a vantle name.
  std::uint16_t tcp_port_base = 9100;
  // Switches of the discovery tiers and of the cache (the manifest tier has none).
  bool env_lookup = true;
  bool xdg_probe = true;
  bool abstract_probe = true;
  bool fallback_dir_probe = true;
  bool registry_query = true;
  bool tcp_fallback = true;
  bool cache_enabled = true;
  std::shared_ptr<DiscoveryCache> cache = std::make_shared<DiscoveryCache>();

  // An engine for the family with every default above and a fresh, empty cache of its own.
  static SocketDiscovery make(std::string_view family_id);
};

// An answer for an endpoint: `socket_path` is the endpoint's path for a Unix socket, empty for
// every other kind; no capabilities, no name.
DiscoveryResult discovery_result_from_endpoint(types::TransportEndpoint endpoint,
                                               DiscoverySource source);

// An answer for a Unix socket path: `socket_path` and a UnixSocket endpoint of that path.
DiscoveryResult discovery_result_from_path(std::filesystem::path path, DiscoverySource source);

// The answer with its capability list replaced.
DiscoveryResult discovery_result_set_capabilities(DiscoveryResult result,
                                                  std::vector<std::string> capabilities);

// The answer with its vantle name replaced by a fresh shared copy of `name`.
DiscoveryResult with_shared_name(DiscoveryResult result, std::string_view name);

}  // namespace halvex::core::socket_discovery
