#pragma once

// The Neural router: the one record that holds the routing state of a Neural API server (the
// capability registry, the discovery cache, metrics, learned weights, composition patterns, the
// pooled provider connections and the training data). The server builds it once and shares it;
// every router operation runs in its caller's task.
//
// Locking. Each shared field sits behind its own reader-writer lock (base::Guarded), reached
// only through read() and write(), so no lock is ever held across a suspension point; an
// operation takes at most one router lock at a time unless its own comment says otherwise.

#include "base/guarded.hpp"
#include "core/ipc/connection_pool.hpp"
#include "host/env_settings.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/training.hpp"
#include "routing/learned_routing/utilization.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/composition.hpp"
#include "routing/neural_router/discovery_types.hpp"
#include "routing/neural_router/learned_selection.hpp"
#include "routing/neural_router/routing_metrics.hpp"
#include "types/endpoint.hpp"
#include "types/registry_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvex::neural_router {

// Capability text (compared byte for byte) -> its providers in first-registration order, at most
// one record per vantle name.
using CapabilityMap = std::unordered_map<std::string, std::vector<types::RegisteredCapability>>;

// The time limit of forwarded calls and gossip queries.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{15};

class NeuralRouter {
 public:
  // The router of a server of `family_id`, with the weight store and perceptron the server
  // opened; IPC_PROTOCOL is read now.
  static std::shared_ptr<NeuralRouter> create(
      std::string family_id, learned_routing::RoutingWeightStore weights,
      std::optional<learned_routing::RoutingPerceptron> perceptron);

  NeuralRouter(const NeuralRouter&) = delete;
  NeuralRouter& operator=(const NeuralRouter&) = delete;

  // Registers (or, for a vantle already listed, updates in place) one provider of a capability,
  // records it in the process-wide capability-domain table and seeds its learned weight with the
  // endpoint's locality. Never fails.
  boost::asio::awaitable<void> register_capability(std::string capability, std::string vantle_name,
                                                   types::TransportEndpoint endpoint,
                                                   std::string source);
  boost::asio::awaitable<void> register_unix_capability(std::string capability,
                                                        std::string vantle_name,
                                                        std::string socket_path,
                                                        std::string source);

  // A copy of the capability's providers; none when it was never registered.
  boost::asio::awaitable<std::optional<std::vector<types::RegisteredCapability>>> providers_of(
      std::string capability) const;

  const std::string family_id;

  base::Guarded<std::unordered_map<std::string, DiscoveredVantle>> discovery_cache;
  base::Guarded<CapabilityMap> capabilities;
  base::Guarded<std::vector<RoutingMetric>> metrics;
  base::Guarded<learned_routing::RoutingWeightStore> routing_weights;
  base::Guarded<CompositionPatternMap> composition_pattern_map;
  base::Guarded<learned_routing::MethodCallMap> utilization;
  base::Guarded<std::unordered_map<std::string, std::uint32_t>> prune_strikes;
  base::Guarded<std::optional<std::string>> own_socket_path;
  std::optional<learned_routing::RoutingPerceptron> perceptron;
  base::Guarded<PendingDecisions> pending_decisions;
  base::Guarded<learned_routing::TrainingBuffer> training_rows;
  const std::shared_ptr<core::ipc::ConnectionPool> connection_pool;
  const std::chrono::nanoseconds request_timeout = kDefaultRequestTimeout;
  std::atomic<std::uint64_t> learned_selection_count{0};
  std::atomic<std::uint64_t> learned_override_count{0};
  const std::optional<host::IpcProtocol> ipc_protocol;
  std::atomic<bool> lazy_rescan_done{false};

 private:
  NeuralRouter(std::string family_id, learned_routing::RoutingWeightStore weights,
               std::optional<learned_routing::RoutingPerceptron> perceptron);
};

// How close a provider is, in [0, 1]: 1.0 for Unix sockets and loopback hosts, less for private,
// link-local and shared address ranges, 0.3 for anything else.
double endpoint_locality_score(const types::TransportEndpoint& endpoint);

}  // namespace halvex::neural_router
