/*
 * Each function fills one record field by field from environment lookups, discovery helpers or the
 * endpoint it is given, and keeps nothing between calls.
 */
#include "core/socket_discovery/node_identity.hpp"

#include "core/socket_discovery/family_id.hpp"
#include "types/system_paths.hpp"

#include <utility>
#include <variant>

namespace halvex::core::socket_discovery {

plasmodium::Daroruradu resolve_gate_id() {
  plasmodium::Daroruradu handle;
  handle.family_id = types::node_family_id_from_env();
  handle.gate_id = types::gate_id_from_env();
  return handle;
}

types::ModelCacheSettings local_gate_id() {
  types::ModelCacheSettings settings;
  settings.models_dir = types::SystemPaths::with_fallbacks().cache_dir / "models";
  // Unlike resolve_gate_id, which takes the family from the environment alone, this asks
  // discovery, so the two records can carry different family ids.
  settings.family_id = discover_family_id();
  settings.gate_id = types::gate_id_from_env();
  settings.hf_home = types::env_text("HF_HOME");
  return settings;
}

secure_channel::AtomicClient endpoint_with_default_timeout(types::TransportEndpoint endpoint) {
  secure_channel::AtomicClient client;
  if (const auto* unix_socket = std::get_if<types::UnixSocket>(&endpoint.address)) {
    // Copied, because the endpoint itself is moved into the client below.
    client.socket_path = unix_socket->path;
  }
  client.timeout = secure_channel::kDefaultCallTimeout;
  client.endpoint = std::move(endpoint);
  return client;
}

}  // namespace halvex::core::socket_discovery
