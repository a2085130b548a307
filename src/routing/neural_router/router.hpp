#pragma once

// The Neural router: the one record that holds the routing state of a Neural API server (the
// capability registry, the discovery cache, metrics, learned weights, composition patterns, the
// pooled provider connections and the training data). The server builds it once and shares it;
// every router operation runs in its caller's task.
//
// Locking. Each shared field is reached only through read() and write(), so nothing is ever held
// across a suspension point. What every call reads and few change (the capability registry,
// the composition patterns) is an immutable snapshot replaced whole by its writer
// (base::Snapshot): reading it takes no lock. What every routed call adds to (metrics,
// utilization, pending decisions, training rows) is kept once per event loop (base::PerLoop): a
// call updates its own loop's copy, so two loops never wait for each other on it, and every
// reader gets the copies merged. The other fields sit behind their own reader-writer lock
// (base::Guarded); an operation takes at most one router lock at a time unless its own comment
// says otherwise. The learned weights change in memory on every call and reach their file in
// batches (commit_routing_weights).

#include "base/asio/per_loop.hpp"
#include "base/asio/snapshot.hpp"
#include "base/guarded.hpp"
#include "core/ipc/connection_pool.hpp"
#include "host/env_settings.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/training.hpp"
#include "routing/learned_routing/utilization.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/composition.hpp"
#include "routing/neural_router/discovery_cache.hpp"
#include "routing/neural_router/discovery_types.hpp"
#include "routing/neural_router/learned_selection.hpp"
#include "routing/neural_router/living_graph_link.hpp"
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
#include <utility>
#include <vector>

namespace halvex::core::serving {
class StopSignal;
}  // namespace halvex::core::serving

namespace halvex::neural_router {

// Capability text (compared byte for byte) -> its providers in first-registration order, at most
// one record per vantle name.
using CapabilityMap = std::unordered_map<std::string, std::vector<types::RegisteredCapability>>;

// The time limit of forwarded calls and gossip queries.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{15};

// An entry the registry's insert refused: its place in the batch and why.
struct RefusedRegistration {
  std::size_t index = 0;
  std::string reason;
};
using RegistrationRefusals = std::vector<RefusedRegistration>;

// Learned weights changed since the last batch are written this often...
inline constexpr std::chrono::milliseconds kWeightCommitPeriod{100};
// ... or as soon as this many updates wait.
inline constexpr std::size_t kWeightBatchUpdates = 1'000;

class NeuralRouter {
 public:
  // The router of a server of `family_id`, with the weight store and perceptron the server
  // opened; IPC_PROTOCOL is read now.
  static std::shared_ptr<NeuralRouter> create(
      std::string family_id, learned_routing::RoutingWeightStore weights,
      std::optional<learned_routing::RoutingPerceptron> perceptron);

  NeuralRouter(const NeuralRouter&) = delete;
  NeuralRouter& operator=(const NeuralRouter&) = delete;

  // The registry's one insert. Registers (or, for a vantle already listed, updates in place) one
  // provider of a capability, records it in the process-wide capability-domain table and seeds
  // its learned weight with the endpoint's locality. An entry is refused, and the rest still
  // made, when its endpoint is one of the gate's own (core::ipc::own_endpoint_refusal: the gate
  // is never one of its own vantles), when its vantle name is one the gate registers itself
  // under (register_own_capabilities), or when a text is past its bound
  // (types::kMaxRegisteredNameBytes, kMaxRegisteredEndpointBytes): every source (a method, a
  // graph, discovery and probe answers, the persisted file) comes through here, so none can
  // go around it. Each refusal is logged and returned with the entry's place.
  // One entry: a refusal is logged, and a caller that answers for it registers through
  // register_capabilities, which returns it.
  boost::asio::awaitable<void> register_capability(std::string capability, std::string vantle_name,
                                                   types::TransportEndpoint endpoint,
                                                   std::string source);
  boost::asio::awaitable<void> register_unix_capability(std::string capability,
                                                        std::string vantle_name,
                                                        std::string socket_path,
                                                        std::string source);
  // Makes the registrations in order, each exactly as register_capability would, one after the
  // other (a pair named twice is registered, then updated: a new entry takes the next place in
  // the order entries came, an updated one keeps its own), with one copy of the registry for
  // them all: what one request registers costs its own size plus one pass over the registry,
  // never a copy of the registry per entry. A large batch lets its event loop serve what else
  // waits every base::kEntriesPerTurn entries.
  boost::asio::awaitable<RegistrationRefusals> register_capabilities(
      std::vector<types::CapabilityRegistration> registrations);
  // The gate's own registrations, at its own endpoint: kept for as long as the registry lives,
  // never probed, struck or pruned, healthy while the server serves, and left out of the
  // persisted file (every start makes them anew). Their vantle names are the gate's from now on:
  // no other registration may take them.
  boost::asio::awaitable<void> register_own_capabilities(
      std::vector<types::CapabilityRegistration> registrations);
  // Whether `vantle_name` is one the gate registered itself under.
  bool is_own_vantle(std::string_view vantle_name) const;
  // What the insert refuses of an entry of `vantle_name` at `endpoint`, its texts' bounds aside:
  // for whoever must refuse before a change of its own comes first (a gate recorded, a
  // translation written), with the insert's very words. None when the insert takes it.
  std::optional<std::string> registration_refusal(std::string_view vantle_name,
                                                  const types::TransportEndpoint& endpoint) const;

  // A copy of the capability's providers; none when it was never registered.
  boost::asio::awaitable<std::optional<std::vector<types::RegisteredCapability>>> providers_of(
      std::string capability) const;

  // The family this server serves.
  const std::string& family_id() const { return family_id_; }
  // The time limit of forwarded calls and gossip queries.
  std::chrono::nanoseconds request_timeout() const { return request_timeout_; }
  // Tests shorten the limit with this, before the first forward starts, to see a time-out
  // without waiting the 15 s the server keeps; nothing else changes it after construction.
  void set_request_timeout_for_testing(std::chrono::nanoseconds limit) { request_timeout_ = limit; }
  // The wire protocol IPC_PROTOCOL asked for when the router was made, if any.
  const std::optional<host::IpcProtocol>& ipc_protocol() const { return ipc_protocol_; }
  // The pooled provider connections; the pool is shared so a forward can keep it alive.
  const std::shared_ptr<core::ipc::ConnectionPool>& connection_pool() const {
    return connection_pool_;
  }

  // The server's living graph, when one was attached: forwarding asks it whether a target speaks
  // the binary RPC and records its successful JSON-RPC calls in it. Null until attached.
  const std::shared_ptr<LivingGraphLink>& living_graph() const { return living_graph_; }
  // Attaches the living graph. Called once by whoever builds the server, before the first
  // forward: forwarding reads the field without a lock.
  void set_living_graph(std::shared_ptr<LivingGraphLink> graph) {
    living_graph_ = std::move(graph);
  }

  // The perceptron the server opened; null when learned routing has none.
  learned_routing::RoutingPerceptron* perceptron() { return perceptron_ ? &*perceptron_ : nullptr; }
  const learned_routing::RoutingPerceptron* perceptron() const {
    return perceptron_ ? &*perceptron_ : nullptr;
  }

  // The capability registry. Each with_/update_ pair below runs `fn` under the named table's
  // shared or exclusive lock and returns what it returns; `fn` must not suspend.
  template <class Fn>
  decltype(auto) with_capabilities(Fn&& fn) const {
    return capabilities_.read(std::forward<Fn>(fn));
  }
  template <class Fn>
  decltype(auto) update_capabilities(Fn&& fn) {
    return capabilities_.write(std::forward<Fn>(fn));
  }
  // A copy of the whole registry, taken under one shared lock.
  CapabilityMap registered_capabilities() const {
    return capabilities_.read([](const CapabilityMap& map) { return map; });
  }
  // The registry as it is now, kept as it is for as long as the caller holds it: a registration
  // makes a new one, so an unchanged pointer means an unchanged registry.
  std::shared_ptr<const CapabilityMap> capabilities_snapshot() const {
    return capabilities_.load();
  }

  // Vantles found by discovery, by name (discovery_cache.hpp), behind a lock of their own: only
  // a lookup by name, which the registry did not answer, reads them.
  template <class Fn>
  decltype(auto) with_discovery_cache(Fn&& fn) const {
    return discovery_cache_.read(std::forward<Fn>(fn));
  }
  template <class Fn>
  decltype(auto) update_discovery_cache(Fn&& fn) {
    return discovery_cache_.write(std::forward<Fn>(fn));
  }

  // The per-call routing metrics: `fn` gets the newest kMaxRoutingMetrics of every loop merged,
  // oldest first (a std::vector<RoutingMetric>, made for this read, no lock held).
  template <class Fn>
  decltype(auto) with_metrics(Fn&& fn) const {
    const std::vector<RoutingMetric> merged = merged_metrics(metrics_);
    return std::forward<Fn>(fn)(merged);
  }
  // `fn` gets this loop's MetricLog.
  template <class Fn>
  decltype(auto) update_metrics(Fn&& fn) {
    return metrics_.local(std::forward<Fn>(fn));
  }

  // The learned routing weights. A change made in `update_routing_weights` and marked with
  // `persist` (record_outcome marks its own) is seen at once and reaches the file with the next
  // batch.
  template <class Fn>
  decltype(auto) with_routing_weights(Fn&& fn) const {
    return routing_weights_.read(std::forward<Fn>(fn));
  }
  template <class Fn>
  decltype(auto) update_routing_weights(Fn&& fn) {
    return routing_weights_.write(
        [&](learned_routing::RoutingWeightStore& store) -> decltype(auto) {
          const PublishOpenBreakers publish{open_breakers_.count, store};
          return std::forward<Fn>(fn)(store);
        });
  }
  // False while no weight's breaker is marked open, so that no candidate's circuit can hold: a
  // call's lookup then reads no weights. Taken without the weights lock; a breaker opened by a
  // call that ends now is seen by the calls after it, as under the lock.
  bool any_breaker_open() const {
    return open_breakers_.count.load(std::memory_order_acquire) != 0;
  }

  // The weights changed since the last batch, copied out under the weights lock as one batch,
  // to be written after the lock is released (RoutingWeightStore::commit), so that the disk
  // never holds up a selection.
  learned_routing::RoutingWeightStore::Batch take_weight_batch() {
    return routing_weights_.write(
        [](learned_routing::RoutingWeightStore& store) { return store.take_dirty(); });
  }
  // Takes the batch now and hands its write to the blocking pool (record_call_outcome does once
  // kWeightBatchUpdates updates wait). Never blocks for the disk.
  void request_weight_commit();

  // The composition patterns, by name.
  template <class Fn>
  decltype(auto) with_composition_patterns(Fn&& fn) const {
    return composition_pattern_map_.read(std::forward<Fn>(fn));
  }
  template <class Fn>
  decltype(auto) update_composition_patterns(Fn&& fn) {
    return composition_pattern_map_.write(std::forward<Fn>(fn));
  }

  // Calls counted per method: `fn` gets the loops' maps merged (learned_routing::
  // merge_method_calls); with one loop, its map as it is.
  template <class Fn>
  decltype(auto) with_utilization(Fn&& fn) const {
    if (utilization_.copies() == 1) return utilization_.at(0, std::forward<Fn>(fn));
    learned_routing::MethodCallMap merged;
    utilization_.for_each([&](const learned_routing::MethodCallMap& map) {
      learned_routing::merge_method_calls(merged, map);
    });
    return std::forward<Fn>(fn)(std::as_const(merged));
  }
  // `fn` gets this loop's map.
  template <class Fn>
  decltype(auto) update_utilization(Fn&& fn) {
    return utilization_.local(std::forward<Fn>(fn));
  }

  // Failed health checks counted per vantle before it is pruned.
  template <class Fn>
  decltype(auto) with_prune_strikes(Fn&& fn) const {
    return prune_strikes_.read(std::forward<Fn>(fn));
  }
  template <class Fn>
  decltype(auto) update_prune_strikes(Fn&& fn) {
    return prune_strikes_.write(std::forward<Fn>(fn));
  }

  // Learned decisions waiting for their call's outcome. A decision is made and taken in the
  // same call, on one loop, so `update_pending_decisions` gives this loop's copy; the reader
  // gets every loop's decisions merged (with one loop, its copy as it is).
  template <class Fn>
  decltype(auto) with_pending_decisions(Fn&& fn) const {
    if (pending_decisions_.copies() == 1) return pending_decisions_.at(0, std::forward<Fn>(fn));
    PendingDecisions merged;
    pending_decisions_.for_each([&](const PendingDecisions& one) { merged.merge_from(one); });
    return std::forward<Fn>(fn)(std::as_const(merged));
  }
  template <class Fn>
  decltype(auto) update_pending_decisions(Fn&& fn) {
    return pending_decisions_.local(std::forward<Fn>(fn));
  }

  // Training rows not yet exported. `update_training_rows` gives this loop's buffer; the reader
  // gets every loop's rows merged into one buffer (learned_routing::merge_training_rows; with one
  // loop, its buffer as it is).
  template <class Fn>
  decltype(auto) with_training_rows(Fn&& fn) const {
    if (training_rows_.copies() == 1) return training_rows_.at(0, std::forward<Fn>(fn));
    learned_routing::TrainingBuffer merged;
    for (auto& row : copy_training_rows()) merged.push(std::move(row));
    return std::forward<Fn>(fn)(std::as_const(merged));
  }
  template <class Fn>
  decltype(auto) update_training_rows(Fn&& fn) {
    return training_rows_.local(std::forward<Fn>(fn));
  }
  // How many rows wait to be exported, over every loop (at most the one buffer's capacity).
  std::size_t training_row_count() const;
  // Takes every loop's rows out, merged, oldest first, leaving the buffers empty.
  std::vector<learned_routing::TrainingSample> take_training_rows();

  // Learned selections made, and how many of them overrode the first provider.
  std::uint64_t learned_selection_count() const { return learned_selection_count_.load(); }
  std::uint64_t learned_override_count() const { return learned_override_count_.load(); }
  // Counts one more learned selection and returns its number (1 for the first).
  std::uint64_t count_learned_selection() { return learned_selection_count_.fetch_add(1) + 1; }
  void count_learned_override() { learned_override_count_.fetch_add(1); }

  // The once-per-server lazy rescan: true only for the caller that marks it first.
  bool mark_lazy_rescan_done() { return !lazy_rescan_done_.exchange(true); }
  bool lazy_rescan_done() const { return lazy_rescan_done_.load(); }
  // Lets the next lookup rescan again.
  void reset_lazy_rescan() { lazy_rescan_done_ = false; }

 private:
  NeuralRouter(std::string family_id, learned_routing::RoutingWeightStore weights,
               std::optional<learned_routing::RoutingPerceptron> perceptron);

  std::vector<learned_routing::TrainingSample> copy_training_rows() const;

  const std::string family_id_;

  base::Guarded<DiscoveryCache> discovery_cache_;
  base::Snapshot<CapabilityMap> capabilities_;
  // The next new entry's registered_order; changed only by the registry's writer, in turn.
  std::uint64_t next_registered_order_ = 0;
  // The vantle names of the gate's own registrations: a handful, written once at start.
  base::Guarded<std::vector<std::string>> own_vantles_;

  // The insert behind register_capabilities and register_own_capabilities.
  boost::asio::awaitable<RegistrationRefusals> insert(
      std::vector<types::CapabilityRegistration> registrations, bool own);
  base::PerLoop<MetricLog> metrics_;
  // Locked and changed on every call by every loop: on lines of their own, apart from the
  // registry's version beside them, which every call reads.
  alignas(64) base::Guarded<learned_routing::RoutingWeightStore> routing_weights_;
  // The weights' count of open breakers, published after every change made through
  // `update_routing_weights` (or its destructor, when the change throws). Every call reads it,
  // so it keeps a cache line of its own: the weights beside it change on every call.
  struct alignas(64) OwnLine {
    std::atomic<std::size_t> count{0};
  };
  OwnLine open_breakers_;
  struct PublishOpenBreakers {
    std::atomic<std::size_t>& published;
    learned_routing::RoutingWeightStore& store;
    // Stored only when it changed: every call reads it, and a store, even of the same count,
    // would take its cache line from every loop on every call.
    ~PublishOpenBreakers() {
      const std::size_t open = store.open_breakers();
      if (published.load(std::memory_order_relaxed) != open) {
        published.store(open, std::memory_order_release);
      }
    }
  };
  base::Snapshot<CompositionPatternMap> composition_pattern_map_;
  base::PerLoop<learned_routing::MethodCallMap> utilization_;
  base::Guarded<std::unordered_map<std::string, std::uint32_t>> prune_strikes_;
  std::optional<learned_routing::RoutingPerceptron> perceptron_;
  base::PerLoop<PendingDecisions> pending_decisions_;
  base::PerLoop<learned_routing::TrainingBuffer> training_rows_;
  const std::shared_ptr<core::ipc::ConnectionPool> connection_pool_;
  std::shared_ptr<LivingGraphLink> living_graph_;
  std::chrono::nanoseconds request_timeout_ = kDefaultRequestTimeout;
  std::atomic<std::uint64_t> learned_selection_count_{0};
  std::atomic<std::uint64_t> learned_override_count_{0};
  const std::optional<host::IpcProtocol> ipc_protocol_;
  std::atomic<bool> lazy_rescan_done_{false};
};

// Commits the changed weights every kWeightCommitPeriod, off the event loops, until `stop`.
// The server runs it as a background task; the last commit is its stop path's
// (commit_routing_weights after the connections have closed).
boost::asio::awaitable<void> run_weight_commits(std::shared_ptr<NeuralRouter> router,
                                                std::shared_ptr<core::serving::StopSignal> stop);

// One commit of the changed weights, after the batches handed over before it, awaited: the
// caller's loop is free while the file is written.
boost::asio::awaitable<void> commit_routing_weights(std::shared_ptr<NeuralRouter> router);

// How close a provider is, in [0, 1]: 1.0 for Unix sockets and loopback hosts, less for private,
// link-local and shared address ranges, 0.3 for anything else.
double endpoint_locality_score(const types::TransportEndpoint& endpoint);

}  // namespace halvex::neural_router
