#pragma once

// The identity of this gate as the collective, the model cache and the router's provider calls
// see it. Every operation reads the environment when it is called; none fails.

#include "core/plasmodium/daroruradu.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "types/endpoint.hpp"
#include "types/env_settings.hpp"

namespace halvex::core::socket_discovery {

// A new collective handle for this gate: the family from FAMILY_ID, else NODE_FAMILY_ID, else
// "default"; the gate id from HALVEX_GATE_ID, else HOSTNAME, else /etc/hostname trimmed, else
// "unknown".
plasmodium::Daroruradu resolve_gate_id();

// What the model cache of this gate is opened with: the models directory under the cache
// directory, the family id as discovery finds it (seed file first), the gate id as
// resolve_gate_id finds it, and HF_HOME when present.
types::ModelCacheSettings local_gate_id();

// A client for the endpoint with the default 30-second limit; the socket path is the endpoint's
// path when it is a Unix socket and empty otherwise.
secure_channel::AtomicClient endpoint_with_default_timeout(types::TransportEndpoint endpoint);

}  // namespace halvex::core::socket_discovery
