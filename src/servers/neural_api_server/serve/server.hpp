#pragma once

// The Neural API server record: what the serve sequence, the accept loops, every connection task
// and every method handler share. It is built once and held by a shared pointer; everything in
// it that changes after construction sits behind its own lock or is atomic.

#include "base/error_chain.hpp"
#include "base/guarded.hpp"
#include "base/version.hpp"
#include "core/ipc/reply_bound.hpp"
#include "core/method_gate/gate.hpp"
#include "ecosystem_bootstrap/bootstrap.hpp"
#include "ecosystem_bootstrap/mode.hpp"
#include "graph/protocol_escalation/living_graph.hpp"
#include "handlers/agent/agent_handlers.hpp"
#include "handlers/announce/announce_handlers.hpp"
#include "handlers/capability/capability_call.hpp"
#include "handlers/cleanup/cleanup_handlers.hpp"
#include "handlers/composition/composition_handlers.hpp"
#include "handlers/executor/executor_handlers.hpp"
#include "handlers/family_seams.hpp"
#include "handlers/graph/graph_handler.hpp"
#include "handlers/inference/inference_handlers.hpp"
#include "handlers/lifecycle/lifecycle_handlers.hpp"
#include "handlers/manifest/manifest_handlers.hpp"
#include "handlers/nest/nest_handlers.hpp"
#include "handlers/niche/niche_handlers.hpp"
#include "handlers/protocol/protocol_handlers.hpp"
#include "handlers/signal/signal_handlers.hpp"
#include "handlers/topology/topology_handlers.hpp"
#include "host/env_settings.hpp"
#include "host/vantle_socket.hpp"
#include "routing/capability_translation/registry.hpp"
#include "routing/neural_router/router.hpp"
#include "servers/neural_api_server/connection/zrqn_session.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::neural_api_server {

// Bootstrap: this gate starts the ecosystem. Coordinated: it joined a running one.
using ecosystem_bootstrap::OperatingMode;
using ecosystem_bootstrap::SharedOperatingMode;
using ecosystem_bootstrap::to_string;

// The periods of the background tasks. Served servers keep the defaults; tests shorten them.
struct BackgroundTiming {
  std::chrono::steady_clock::duration prune_period = std::chrono::seconds(60);
  std::chrono::steady_clock::duration discovery_period = std::chrono::seconds(30);
  std::chrono::steady_clock::duration mode_probe_period = std::chrono::seconds(15);
  unsigned max_mode_probes = 40;
};

// The version halvex reports of itself.
inline constexpr std::string_view kHalvexVersion = base::kProgramVersion;

// A plain connection lives only while its client sends its next line within this time.
inline constexpr std::chrono::milliseconds kPlainLineIdleLimit{100};
// The window for the negotiation request after the zrqn step.
inline constexpr std::chrono::milliseconds kPhase3WindowLimit{100};

// Hands a vantle found running to the lifecycle manager ("name", "socket_path" and, when its
// executable was found, "binary_path"): the named seam of handlers/family_seams.hpp.
using LifecycleRegistration = handlers::LifecycleRegistration;

struct NeuralApiServer {
  std::filesystem::path graphs_dir;
  std::string family_id;
  std::filesystem::path socket_path;
  std::optional<std::uint16_t> tcp_port;
  // Set through with_tcp_only, which points the topology rescan at the ports as well.
  bool tcp_only = false;
  std::optional<std::string> bind_address;

  std::shared_ptr<neural_router::NeuralRouter> router;
  // The vantles of the family and the connections between them, with their protocols and
  // request metrics; one per server, shared with whatever reads or feeds it.
  std::shared_ptr<protocol_escalation::LivingGraph> living_graph;
  // The escalation engine over `living_graph`, with the built-in settings; the protocol methods
  // and the monitoring loop share it.
  protocol_handlers::ProtocolHandlers protocol_handlers;
  SharedOperatingMode operating_mode =
      std::make_shared<base::Guarded<OperatingMode>>(OperatingMode::Bootstrap);
  // Set by "zrqn.escalate": Unix connections accepted afterwards must complete the handshake.
  std::atomic<bool> zrqn_escalated{false};
  // Started with --zrqn-optional: no Unix connection must complete the handshake, and TCP
  // connections without the connection signal are served.
  bool zrqn_optional = false;
  std::shared_ptr<capability_translation::SharedTranslationRegistry> translations;
  capability_handlers::CapabilityHandlers capability_handlers;
  graph_handlers::GraphHandler graph_handler;
  // The managed vantles and the topology version; the lifecycle manager's copies share its
  // records, so the serve sequence's monitoring and every handler see one registry.
  lifecycle_handlers::LifecycleHandlers lifecycle_handlers;
  // Judges the composition from the same lifecycle manager.
  composition_handlers::CompositionHandlers composition_handlers;
  manifest_handlers::ManifestHandlers manifest_handlers;
  cleanup_handlers::CleanupHandlers cleanup_handlers;
  // The lifecycle manager and the translation registry above, read by the Nest reports.
  nest_handlers::NestHandlers nest_handlers;
  // Deploys niches on `graph_handler`, so what a deployment starts is the server's own.
  niche_handlers::NicheHandlers niche_handlers;
  // The family, the router and the graphs directory above, the size of `graph_handler`'s
  // execution table, and where the server's discovery looks (its socket, TCP alone or not) with
  // the lifecycle registration below, for the topology reports and the forced rescan.
  topology_handlers::TopologyHandlers topology_handlers;
  // The router, the translation registry, the lifecycle registration and the security vantle's
  // socket below, for "vantle.announce".
  announce_handlers::AnnounceHandlers announce_handlers;
  // The routing agents, in memory only: empty when the server is made, gone when it stops.
  agent_handlers::AgentHandlers agent_handlers;
  // Fires signals as graphs on `graph_handler`, for "signal.dispatch", the nucleus spore methods
  // and the capability-call intercept alike.
  signal_handlers::SignalHandlers signal_handlers;
  // The server's start instant and copies of `graph_handler`'s two registries, for the executor
  // reports.
  executor_handlers::ExecutorHandlers executor_handlers;
  // The router and the gate registry of `capability_handlers` above, and the inference providers,
  // kept in memory only: empty when the server is made, gone when it stops.
  inference_handlers::InferenceHandler inference_handlers;
  // The socket paths assigned to this gate's vantles: shared by the lifecycle manager and every
  // graph run the server starts, so a vantle keeps its path across starts and restarts. It
  // knows "neural-api" of the server's family as the server's own socket.
  std::shared_ptr<base::Guarded<host::SocketNucleation>> socket_nucleation;
  base::Guarded<std::optional<std::string>> coordination_public_key;
  base::Guarded<ZrqnSessionMap> zrqn_sessions;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  // The two short windows of a connection. Served connections keep the values above; tests on a
  // loaded machine widen them so that a slow test thread is not taken for a silent client.
  std::chrono::milliseconds plain_line_idle_limit = kPlainLineIdleLimit;
  std::chrono::milliseconds phase3_window = kPhase3WindowLimit;
  // How long a connection's first bytes and every reply write may take: the defaults, or what
  // the environment said when the server was made.
  host::ClientWaitLimits client_limits;
  // The most bytes of one reply's text (core::ipc::reply_bound when the server was made): a reply
  // that would be longer is answered with an error that says so.
  std::size_t reply_bound = core::ipc::kMaxReplyBytes;
  core::method_gate::GateMode gate_mode;
  // Where bearer tokens are verified: host::token_verifier_socket, resolved once when the server
  // is made. Without one no token is confirmed.
  std::optional<std::filesystem::path> security_provider_socket;
  // The lifecycle registration of the vantles a discovery run finds, bound to the lifecycle
  // handlers when the server is made; a vantle the manager already holds is refreshed, keeping
  // its pid, launch position and dependencies. Empty in a server without lifecycle handlers:
  // start-up discovery then registers the capabilities of the vantles it finds and says that their
  // lifecycle registration was skipped.
  LifecycleRegistration lifecycle_register;
  BackgroundTiming background_timing;
  // False when the lifecycle manager is watched by whoever lent it (link_lifecycle): the serve
  // sequence then starts no monitoring loop of its own, so that one failure is never answered
  // by two resurrections.
  bool monitors_lifecycle = true;
  // Called once, on the serve sequence's executor, when the server holds its listeners and
  // before its start-up: what serves beside it (a mode's binary-RPC sidecar and HTTP API) starts
  // then, so that a start refused its socket starts none of it. None: nothing is called.
  std::function<void()> on_listening;

  // A server of `family_id` whose socket is `socket_path`, with an empty translation registry, an
  // empty living graph of the family, the given router (built by the caller with its weight store
  // and perceptron), the gate mode of HALVEX_AUTH_MODE and the security vantle's socket of
  // FERROX_SOCKET or the runtime directory.
  static std::shared_ptr<NeuralApiServer> create(
      std::filesystem::path graphs_dir, std::string family_id, std::filesystem::path socket_path,
      std::shared_ptr<neural_router::NeuralRouter> router);

  // The server a serving mode starts with: the learned-routing state of the data directory
  // (the perceptron's weights file and the routing weights store, neutral weights and an
  // in-memory store when either is unavailable), a new router of `family_id` over it, then
  // `create`. Never fails. The store file stays locked while the router lives, so a second
  // server built meanwhile on the same data directory keeps its weights in memory only.
  static std::shared_ptr<NeuralApiServer> create_from_settings(std::filesystem::path graphs_dir,
                                                               std::string family_id,
                                                               std::filesystem::path socket_path);

  // Puts `lifecycle`, a manager that its owner monitors, in place of the server's own, in every
  // handler group that reads it and in the lifecycle registration: the server's lifecycle and
  // composition methods then see and change the owner's vantles, and vantles the server
  // registers land there. The topology version starts again at 1, the lifecycle handlers count
  // no graph executions, and the serve sequence starts no monitoring loop. Must be called
  // before the server serves.
  static void link_lifecycle(const std::shared_ptr<NeuralApiServer>& server,
                             lifecycle_manager::LifecycleManager lifecycle);

  // Legacy builder kept for the modes' TCP-only setting: serve on TCP `port` only. Warns that
  // the pattern is deprecated and returns the same server.
  static std::shared_ptr<NeuralApiServer> with_tcp_only(std::shared_ptr<NeuralApiServer> server,
                                                        std::uint16_t port);
};

using ServerHandle = std::shared_ptr<NeuralApiServer>;

}  // namespace halvex::neural_api_server
