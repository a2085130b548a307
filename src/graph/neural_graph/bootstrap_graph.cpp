/*
 * Holds a complete start-up graph as TOML text built into the program. Its nodes start ferrox,
 * then lyrion, then kellisar, each depending on the one before, while four register_only nodes
 * declare further vantles without depending on anything. A chain of RPC calls to lyrion then
 * starts the onion service, joins the mesh and announces the relay, and a final health check
 * depends on ferrox, lyrion and the onion step. Nodes refer to each other by id in depends_on, so
 * a renamed id must be changed wherever it is listed.
 */
#include "graph/neural_graph/bootstrap_graph.hpp"

namespace halvex::neural_graph {

namespace {

// Kept as TOML text, not as records, so that it is read exactly like a graph file and the
// content hash the reader logs is the hash of this text.
constexpr std::string_view kTowerAtomicBootstrap =
    R"toml(# Tower atomic bootstrap: germinates the Roduv Ozuvuz (ferrox for security, lyrion for the
# mesh) with the first dependent services, registers the other foundation vantles and declares
# the semantic translations of all of them.

[graph]
id = "tower_atomic_bootstrap"
description = "Genesis: Create Roduv Ozuvuz (ecosystem security foundation)"
coordination = "Sequential"

[graph.metadata]
genetics_tier = "mito_beacon"

# Security foundation: keys, encryption, TLS secrets, lineage and beacons.
[[nodes]]
id = "germinate_ferrox"
output = "ferrox_genesis"
capabilities = ["crypto", "tls_crypto", "genetic", "security", "beacon"]

[nodes.vantle]
by_capability = "security"

[nodes.operation]
name = "start"

[nodes.operation.params]
mode = "server"
family_id = "${FAMILY_ID}"

[nodes.operation.environment]
SPDLOG_LEVEL = "ferrox_tunnel=info"

[nodes.constraints]
timeout_ms = 30000

[nodes.capabilities_provided]
"crypto.generate_keypair" = "crypto.x25519_generate_ephemeral"
"crypto.ecdh_derive" = "crypto.x25519_derive_secret"
"crypto.derive_secret" = "crypto.x25519_derive_secret"
"crypto.encrypt" = "crypto.chacha20_poly1305_encrypt"
"crypto.decrypt" = "crypto.chacha20_poly1305_decrypt"
"crypto.hash" = "crypto.blake3_hash"
"crypto.hmac" = "crypto.hmac_sha256"
"crypto.sign" = "crypto.sign_ed25519"
"crypto.verify" = "crypto.verify_ed25519"
"sha256" = "crypto.sha256"
"sha384" = "crypto.sha384"
"hash_for_cipher" = "crypto.hash_for_cipher"
"x25519_generate_ephemeral" = "crypto.x25519_generate_ephemeral"
"x25519_diffie_hellman" = "crypto.x25519_derive_secret"
"x25519_derive_secret" = "crypto.x25519_derive_secret"
"chacha20_poly1305_encrypt" = "crypto.chacha20_poly1305_encrypt"
"chacha20_poly1305_decrypt" = "crypto.chacha20_poly1305_decrypt"
"aes128_gcm_encrypt" = "crypto.aes128_gcm_encrypt"
"aes128_gcm_decrypt" = "crypto.aes128_gcm_decrypt"
"aes256_gcm_encrypt" = "crypto.aes256_gcm_encrypt"
"aes256_gcm_decrypt" = "crypto.aes256_gcm_decrypt"
"blake3_hash" = "crypto.blake3_hash"
"hmac_sha256" = "crypto.hmac_sha256"
"crypto.decrypt_aes_128_gcm" = "crypto.aes128_gcm_decrypt"
"crypto.encrypt_aes_128_gcm" = "crypto.aes128_gcm_encrypt"
"crypto.decrypt_aes_256_gcm" = "crypto.aes256_gcm_decrypt"
"crypto.encrypt_aes_256_gcm" = "crypto.aes256_gcm_encrypt"
"crypto.sign_ecdsa_p256" = "crypto.sign_ecdsa_secp256r1"
"crypto.verify_ecdsa_p256" = "crypto.verify_ecdsa_secp256r1"
"crypto.sign_ecdsa_p384" = "crypto.sign_ecdsa_secp384r1"
"crypto.verify_ecdsa_p384" = "crypto.verify_ecdsa_secp384r1"
"crypto.sign_rsa_pkcs1" = "crypto.sign_rsa_pkcs1_sha256"
"crypto.verify_rsa_pkcs1" = "crypto.verify_rsa_pkcs1_sha256"
"crypto.sign_rsa_pss" = "crypto.sign_rsa_pss_sha256"
"crypto.verify_rsa_pss" = "crypto.verify_rsa_pss_sha256"
"tls.derive_secrets" = "tls.derive_secrets"
"tls_crypto.derive_handshake_secrets" = "tls.derive_handshake_secrets"
"tls_crypto.derive_application_secrets" = "tls.derive_application_secrets"
"tls_crypto.compute_finished_verify_data" = "tls.compute_finished_verify_data"
"tls.derive_handshake_secrets" = "tls.derive_handshake_secrets"
"tls.derive_application_secrets" = "tls.derive_application_secrets"
"derive_handshake_secrets" = "tls.derive_handshake_secrets"
"derive_application_secrets" = "tls.derive_application_secrets"
"compute_finished_verify_data" = "tls.compute_finished_verify_data"
"derive_secrets" = "tls.derive_secrets"
"verify_lineage" = "genetic.verify_lineage"
"generate_lineage_proof" = "genetic.generate_lineage_proof"
"tls.compute_finished_verify_data" = "tls.compute_finished_verify_data"
"tls.sign_handshake" = "tls.sign_handshake"
"tls.verify_certificate" = "tls.verify_certificate"
"beacon.generate" = "beacon.generate"
"beacon.get_id" = "beacon.get_id"
"beacon.get_seed" = "beacon.get_seed"
"beacon.encrypt" = "beacon.encrypt"
"beacon.decrypt" = "beacon.decrypt"
"beacon.try_decrypt" = "beacon.try_decrypt"
"crypto.encrypt_with_lineage" = "crypto.encrypt_with_lineage_key"
"crypto.decrypt_with_lineage" = "crypto.decrypt_with_lineage_key"
"crypto.derive_child_seed" = "crypto.derive_child_seed"
"genetic.derive_key" = "genetic.derive_lineage_key"
"genetic.mix_entropy" = "genetic.mix_entropy"
"genetic.verify_lineage" = "genetic.verify_lineage"
"genetic.generate_proof" = "genetic.generate_lineage_proof"
"crypto.sha3_256" = "crypto.sha3_256"
"onion.hash_checksum" = "crypto.sha3_256"
"onion.generate_identity" = "crypto.ed25519_generate_keypair"
"crypto.ed25519_generate_keypair" = "crypto.ed25519_generate_keypair"
"sign_ed25519" = "crypto.sign_ed25519"
"verify_ed25519" = "crypto.verify_ed25519"
"onion.session_key" = "crypto.x25519_generate_ephemeral"
"onion.derive_shared" = "crypto.x25519_derive_secret"
"onion.encrypt" = "crypto.chacha20_poly1305_encrypt"
"onion.decrypt" = "crypto.chacha20_poly1305_decrypt"
"onion.hkdf_extract" = "crypto.hmac_sha256"
"onion.hkdf_expand" = "crypto.hmac_sha256"
"ferrox.crypto.sha3_256" = "ferrox.crypto.sha3_256"
"ferrox.crypto.sign_ed25519" = "ferrox.crypto.sign_ed25519"
"ferrox.crypto.verify_ed25519" = "ferrox.crypto.verify_ed25519"
"ferrox.crypto.x25519_generate_ephemeral" = "ferrox.crypto.x25519_generate_ephemeral"
"ferrox.crypto.x25519_derive_secret" = "ferrox.crypto.x25519_derive_secret"
"ferrox.crypto.chacha20_poly1305_encrypt" = "ferrox.crypto.chacha20_poly1305_encrypt"
"ferrox.crypto.chacha20_poly1305_decrypt" = "ferrox.crypto.chacha20_poly1305_decrypt"
"ferrox.crypto.hmac_sha256" = "ferrox.crypto.hmac_sha256"

[nodes.parameter_mappings."crypto.ecdh_derive"]
private_key = "our_secret"
public_key = "their_public"

# Mesh foundation: HTTP, discovery, mesh routing, onion services, relays, STUN and hole punching.
[[nodes]]
id = "germinate_lyrion"
depends_on = ["germinate_ferrox"]
output = "lyrion_genesis"
capabilities = ["http", "discovery", "secure_http", "mesh", "onion", "relay", "stun", "punch"]

[nodes.vantle]
by_capability = "discovery"

[nodes.operation]
name = "start"

[nodes.operation.params]
mode = "server"
family_id = "${FAMILY_ID}"

[nodes.operation.environment]
NEURAL_API_SOCKET = "${XDG_RUNTIME_DIR}/vellix/neural-api-${FAMILY_ID}.sock"
FERROX_SOCKET = "${XDG_RUNTIME_DIR}/vellix/ferrox-${FAMILY_ID}.sock"
CRYPTO_PROVIDER_SOCKET = "${XDG_RUNTIME_DIR}/vellix/ferrox-${FAMILY_ID}.sock"
LYRION_SECURITY_PROVIDER = "ferrox"
LYRION_ONION_ENABLED = "true"
LYRION_FEDERATION_ENABLED = "true"
HALVEX_BIND_ALL = "true"
SPDLOG_LEVEL = "lyrion_http_client=info,lyrion_sovereign_onion=debug"

[nodes.constraints]
timeout_ms = 30000

[nodes.capabilities_provided]
"http.request" = "http.request"
"http.get" = "http.get"
"http.post" = "http.post"
"discovery.announce" = "announce_capabilities"
"discovery.query" = "discover_by_capability"
"mesh.status" = "mesh.status"
"mesh.find_path" = "mesh.find_path"
"mesh.announce" = "mesh.announce"
"mesh.peers" = "mesh.list_peers"
"mesh.health_check" = "mesh.health_check"
"punch.request" = "punch.request"
"punch.status" = "punch.status"
"stun.discover" = "stun.get_public_address"
"stun.detect_nat_type" = "stun.detect_nat_type"
"relay.serve" = "relay.serve"
"relay.status" = "relay.status"
"relay.allocate" = "relay.allocate"
"onion.create_service" = "onion.create_service"
"onion.get_address" = "onion.get_address"
"onion.connect" = "onion.connect"
"onion.accept" = "onion.accept"
"onion.status" = "onion.status"

# Gossip and cascade notifications between gates.
[[nodes]]
id = "germinate_kellisar"
depends_on = ["germinate_lyrion"]
output = "kellisar_genesis"
capabilities = ["gossip", "cascade"]

[nodes.vantle]
by_capability = "gossip"

[nodes.operation]
name = "start"

[nodes.operation.params]
mode = "server"
family_id = "${FAMILY_ID}"

[nodes.operation.environment]
NEURAL_API_SOCKET = "${XDG_RUNTIME_DIR}/vellix/neural-api-${FAMILY_ID}.sock"
LYRION_SOCKET = "${XDG_RUNTIME_DIR}/vellix/lyrion-${FAMILY_ID}.sock"
FERROX_SOCKET = "${XDG_RUNTIME_DIR}/vellix/ferrox-${FAMILY_ID}.sock"
HALVEX_RUNTIME_DIR = "${XDG_RUNTIME_DIR}/vellix"
SPDLOG_LEVEL = "kellisar=info"

[nodes.constraints]
timeout_ms = 30000

[nodes.capabilities_provided]
"gossip.advertise" = "gossip.advertise"
"gossip.subscribe" = "gossip.subscribe"
"gossip.relay" = "gossip.relay"
"gossip.peers" = "gossip.peers"
"gossip.entries" = "gossip.entries"
"cascade.notify" = "cascade.notify"
"endpoint.alive" = "endpoint.alive"

# AI queries, providers and tools.
[[nodes]]
id = "register_vimble"
output = "vimble_registered"
capabilities = ["ai", "inference", "learning"]

[nodes.vantle]
by_capability = "ai"

[nodes.operation]
name = "register_only"

[nodes.operation.params]
family_id = "${FAMILY_ID}"

[nodes.capabilities_provided]
"ai.query" = "ai.query"
"ai.list_providers" = "list_providers"
"ai.announce" = "announce_capabilities"
"ai.health" = "health"
"ai.metrics" = "metrics"
"ai.discover_peers" = "discover_peers"
"ai.ping" = "ping"
"ai.execute_tool" = "execute_tool"

# Compute resources: estimates, availability and optimisation.
[[nodes]]
id = "register_grubwick"
output = "grubwick_registered"
capabilities = ["compute", "workload", "orchestration"]

[nodes.vantle]
by_capability = "compute"

[nodes.operation]
name = "register_only"

[nodes.operation.params]
family_id = "${FAMILY_ID}"

[nodes.capabilities_provided]
"compute.health" = "grubwick.health"
"compute.version" = "grubwick.version"
"compute.capabilities" = "grubwick.query_capabilities"
"compute.estimate" = "resources.estimate"
"compute.validate" = "resources.validate_availability"
"compute.optimize" = "resources.suggest_optimizations"
"ai.local_inference" = "resources.estimate"
"ai.local_execute" = "resources.validate_availability"

# Math, statistics, noise, random numbers, tensors and activation models.
[[nodes]]
id = "register_kestrum"
output = "kestrum_registered"
capabilities = ["math", "tensor", "stats", "noise", "activation", "rng"]

[nodes.vantle]
by_capability = "math"

[nodes.operation]
name = "register_only"

[nodes.operation.params]
family_id = "${FAMILY_ID}"

[nodes.capabilities_provided]
"math.sigmoid" = "math.sigmoid"
"math.log2" = "math.log2"
"math.relu" = "math.relu"
"math.tanh" = "math.tanh"
"math.softmax" = "math.softmax"
"stats.mean" = "stats.mean"
"stats.std_dev" = "stats.std_dev"
"stats.weighted_mean" = "stats.weighted_mean"
"stats.variance" = "stats.variance"
"stats.median" = "stats.median"
"noise.perlin2d" = "noise.perlin2d"
"noise.perlin3d" = "noise.perlin3d"
"noise.simplex2d" = "noise.simplex2d"
"noise.simplex3d" = "noise.simplex3d"
"rng.uniform" = "rng.uniform"
"rng.normal" = "rng.normal"
"rng.seed" = "rng.seed"
"tensor.create" = "tensor.create"
"tensor.matmul" = "tensor.matmul"
"tensor.add" = "tensor.add"
"tensor.scale" = "tensor.scale"
"tensor.clamp" = "tensor.clamp"
"tensor.reduce" = "tensor.reduce"
"tensor.sigmoid" = "tensor.sigmoid"
"tensor.transpose" = "tensor.transpose"
"activation.fitts" = "activation.fitts"
"activation.hick" = "activation.hick"
"activation.steering" = "activation.steering"

# Shader compilation and validation.
[[nodes]]
id = "register_ombrel"
output = "ombrel_registered"
capabilities = ["shader", "wgsl", "spirv"]

[nodes.vantle]
by_capability = "shader"

[nodes.operation]
name = "register_only"

[nodes.operation.params]
family_id = "${FAMILY_ID}"

[nodes.capabilities_provided]
"shader.compile.wgsl" = "shader.compile.wgsl"
"shader.compile.spirv" = "shader.compile.spirv"
"shader.validate" = "shader.validate"
"shader.optimize" = "shader.optimize"
"shader.list" = "shader.list"
"wgsl.parse" = "wgsl.parse"
"wgsl.validate" = "wgsl.validate"

# Starts the onion service on the mesh vantle.
[[nodes]]
id = "init_sovereign_onion"
depends_on = ["germinate_lyrion"]
output = "onion_initialized"
fallback = "skip"

[nodes.operation]
name = "rpc_call"
target = "lyrion"

[nodes.operation.params]
method = "onion.start"

[nodes.operation.params.params]
port = 8080

[nodes.constraints]
timeout_ms = 30000

# Joins the beacon mesh.
[[nodes]]
id = "init_beacon_mesh"
depends_on = ["init_sovereign_onion"]
output = "mesh_initialized"
fallback = "skip"

[nodes.operation]
name = "rpc_call"
target = "lyrion"

[nodes.operation.params]
method = "mesh.init"

[nodes.operation.params.params]
node_id = "${NODE_ID}"
bootstrap_onions = []

[nodes.constraints]
timeout_ms = 10000

# Announces this gate as a relay.
[[nodes]]
id = "announce_relay"
depends_on = ["init_beacon_mesh"]
output = "relay_announced"

[nodes.operation]
name = "rpc_call"
target = "lyrion"

[nodes.operation.params]
method = "mesh.announce"

[nodes.operation.params.params]
as_relay = true
capabilities = ["relay", "stun", "onion"]

[nodes.constraints]
timeout_ms = 5000

# Checks the tower: both vantles, the zrqn tunnel and the onion service. A health check asks one
# vantle; lyrion, started last and reached through ferrox, answers for the tower.
[[nodes]]
id = "validate_tower"
depends_on = ["germinate_ferrox", "germinate_lyrion", "init_sovereign_onion"]
output = "tower_validated"

[nodes.operation]
name = "health_check"

[nodes.operation.params]
vantle_name = "lyrion"
check_ferrox = true
check_lyrion = true
check_zrqn_tunnel = true
check_onion = true
timeout_seconds = 10

[nodes.constraints]
timeout_ms = 15000
)toml";

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run of the program and the
// caller frees nothing. The text comes back as written: references such as ${FAMILY_ID} and
// ${XDG_RUNTIME_DIR} are still unexpanded, and filling them in is left to whoever uses the graph.
// It begins directly with its first TOML comment, without a leading newline. TOML comments are
// part of the text too, so rewording one changes the content hash although the graph stays the
// same.
std::string_view builtin_bootstrap_graph_toml() { return kTowerAtomicBootstrap; }

}  // namespace halvex::neural_graph
