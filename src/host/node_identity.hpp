#pragma once

// The identity of this gate as the collective and the model cache see it. Every operation reads
// the environment when it is called; none fails.

#include "host/env_settings.hpp"
#include "types/daroruradu.hpp"

namespace halvex::host {

// A new collective handle for this gate: the family from FAMILY_ID, else NODE_FAMILY_ID, else
// "default"; the gate id from HALVEX_GATE_ID, else HOSTNAME, else /etc/hostname trimmed, else
// "unknown".
types::Daroruradu resolve_gate_id();

// What the model cache of this gate is opened with: the models directory under the cache
// directory, the family id as discovery finds it (seed file first), the gate id as
// resolve_gate_id finds it, and HF_HOME when present.
host::ModelCacheConfig local_gate_id();

}  // namespace halvex::host
