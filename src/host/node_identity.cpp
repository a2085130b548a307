/*
 * Gathers this gate's identity into two records, looked up afresh on each call.
 */
#include "host/node_identity.hpp"

#include "host/family_id.hpp"
#include "host/system_paths.hpp"

namespace halvex::host {

types::Daroruradu resolve_gate_id() {
  types::Daroruradu handle;
  handle.family_id = host::node_family_id_from_env();
  handle.gate_id = host::gate_id_from_env();
  return handle;
}

host::ModelCacheConfig local_gate_id() {
  host::ModelCacheConfig config;
  config.cache_dir = host::SystemPaths::with_fallbacks().cache_dir / "models";
  // May differ from the family in resolve_gate_id: a usable seed file wins here, while that one
  // asks only the environment.
  config.family_id = discover_family_id();
  config.gate_id = host::gate_id_from_env();
  config.hf_home = host::env_text("HF_HOME");
  return config;
}

}  // namespace halvex::host
