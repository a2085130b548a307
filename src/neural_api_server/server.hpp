#pragma once

// The Neural API server record: what the serve sequence, the accept loops, every connection task
// and every method handler share. It is built once and held by a shared pointer; everything in
// it that changes after construction sits behind its own lock or is atomic.

#include "capability_handlers/capability_call.hpp"
#include "capability_translation/registry.hpp"
#include "core/method_gate/gate.hpp"
#include "neural_api_server/zrqn_session.hpp"
#include "neural_router/router.hpp"
#include "types/guarded.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::neural_api_server {

// Bootstrap: this gate starts the ecosystem. Coordinated: it joined a running one.
enum class OperatingMode { Bootstrap, Coordinated };
// "Bootstrap" / "Coordinated".
std::string_view to_string(OperatingMode mode);

// The version halvex reports of itself.
inline constexpr std::string_view kHalvexVersion = "4.57.0";

struct NeuralApiServer {
  std::filesystem::path graphs_dir;
  std::string family_id;
  std::filesystem::path socket_path;
  std::optional<std::uint16_t> tcp_port;
  bool tcp_only = false;
  std::optional<std::string> bind_address;

  std::shared_ptr<neural_router::NeuralRouter> router;
  types::Guarded<OperatingMode> operating_mode{OperatingMode::Bootstrap};
  // Set by "zrqn.escalate": Unix connections accepted afterwards must complete the handshake.
  std::atomic<bool> zrqn_escalated{false};
  // Started with --zrqn-optional: no Unix connection must complete the handshake, and TCP
  // connections without the connection signal are served.
  bool zrqn_optional = false;
  std::shared_ptr<capability_translation::SharedTranslationRegistry> translations;
  capability_handlers::CapabilityHandlers capability_handlers;
  types::Guarded<std::optional<std::string>> coordination_public_key;
  types::Guarded<ZrqnSessionMap> zrqn_sessions;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  core::method_gate::GateMode gate_mode;
  std::optional<std::filesystem::path> security_provider_socket;

  // A server of `family_id` whose socket is `socket_path`, with an empty translation registry,
  // the given router (built by the caller with its weight store and perceptron), the gate mode
  // of HALVEX_AUTH_MODE and the security vantle's socket of FERROX_SOCKET or the runtime
  // directory.
  static std::shared_ptr<NeuralApiServer> create(std::filesystem::path graphs_dir,
                                                 std::string family_id,
                                                 std::filesystem::path socket_path,
                                                 std::shared_ptr<neural_router::NeuralRouter> router);
};

using ServerHandle = std::shared_ptr<NeuralApiServer>;

}  // namespace halvex::neural_api_server
