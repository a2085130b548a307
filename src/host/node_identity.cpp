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

host::ModelCacheSettings local_gate_id() {
  host::ModelCacheSettings settings;
  settings.models_dir = host::SystemPaths::with_fallbacks().cache_dir / "models";
  settings.family_id = discover_family_id();
  settings.gate_id = host::gate_id_from_env();
  settings.hf_home = host::env_text("HF_HOME");
  return settings;
}

}  // namespace halvex::host
