#include "routing/neural_router/router.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/ipc/own_endpoint.hpp"
#include "core/serving/background_tasks.hpp"
#include "core/socket_discovery/capability_domains.hpp"

#include "base/asio/blocking.hpp"
#include "base/asio/loop_turns.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <future>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace halvex::neural_router {
namespace {

namespace asio = boost::asio;

// Weight batches are written here, off the event loops. One thread: the writes take turns on the
// file anyway.
asio::thread_pool& weight_commit_pool() {
  static asio::thread_pool pool(1);
  return pool;
}

// The start of a text a refused entry brought, for its log line: at most 64 bytes, cut where a
// character ends, with the whole length when it was cut.
std::string shown_start(std::string_view text) {
  constexpr std::size_t kShown = 64;
  if (text.size() <= kShown) return std::string(text);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… ({} bytes)", text.substr(0, cut), text.size());
}

// The gate registers itself under its names; a vantle's entry under one would be taken for the
// gate's, and the gate's for a vantle's.
std::string own_name_refusal(std::string_view vantle_name) {
  return fmt::format("Vantle name '{}' is this gate's own, not a vantle's", vantle_name);
}

// What a client wrote of an endpoint, without the scheme its URI form adds: the path, the name or
// the host. It is what the registrations' texts are bounded by.
std::string_view address_text(const types::TransportEndpoint& endpoint) {
  if (const auto* unix_socket = std::get_if<types::UnixSocket>(&endpoint.address)) {
    return unix_socket->path;
  }
  if (const auto* abstract = std::get_if<types::AbstractSocket>(&endpoint.address)) {
    return abstract->name.view();
  }
  if (const auto* tcp = std::get_if<types::TcpSocket>(&endpoint.address)) return tcp->host.view();
  return std::get<types::HttpJsonRpc>(endpoint.address).host.view();
}

std::string_view host_of(const types::TransportEndpoint& endpoint) {
  if (const auto* tcp = std::get_if<types::TcpSocket>(&endpoint.address)) return tcp->host.view();
  if (const auto* http = std::get_if<types::HttpJsonRpc>(&endpoint.address)) {
    return http->host.view();
  }
  return {};
}

}  // namespace

NeuralRouter::NeuralRouter(std::string family_id_text, learned_routing::RoutingWeightStore weights,
                           std::optional<learned_routing::RoutingPerceptron> loaded_perceptron)
    : family_id_(std::move(family_id_text)),
      routing_weights_(std::move(weights)),
      composition_pattern_map_(builtin_composition_patterns()),
      perceptron_(std::move(loaded_perceptron)),
      // Many callers fan in to few providers: as many idle connections as calls in flight.
      connection_pool_(
          core::ipc::ConnectionPool::create(core::ipc::ConnectionPool::IdleLimit::FollowsLoad)),
      ipc_protocol_(host::ipc_protocol_from_env()) {
  // A store loaded from its file may hold open breakers already.
  update_routing_weights([](learned_routing::RoutingWeightStore&) {});
}

std::shared_ptr<NeuralRouter> NeuralRouter::create(
    std::string family_id, learned_routing::RoutingWeightStore weights,
    std::optional<learned_routing::RoutingPerceptron> perceptron) {
  return std::shared_ptr<NeuralRouter>(
      new NeuralRouter(std::move(family_id), std::move(weights), std::move(perceptron)));
}

void NeuralRouter::request_weight_commit() {
  auto batch = take_weight_batch();
  if (batch.empty()) return;
  asio::post(weight_commit_pool(), [batch = std::move(batch)]() mutable {
    learned_routing::RoutingWeightStore::commit(std::move(batch));
  });
}

std::vector<learned_routing::TrainingSample> NeuralRouter::copy_training_rows() const {
  std::vector<std::vector<learned_routing::TrainingSample>> buffers;
  buffers.reserve(training_rows_.copies());
  training_rows_.for_each([&](const learned_routing::TrainingBuffer& buffer) {
    buffers.emplace_back(buffer.rows().begin(), buffer.rows().end());
  });
  return learned_routing::merge_training_rows(std::move(buffers));
}

std::size_t NeuralRouter::training_row_count() const {
  std::size_t count = 0;
  training_rows_.for_each(
      [&](const learned_routing::TrainingBuffer& buffer) { count += buffer.size(); });
  return std::min(count, learned_routing::kTrainingBufferCapacity);
}

std::vector<learned_routing::TrainingSample> NeuralRouter::take_training_rows() {
  std::vector<std::vector<learned_routing::TrainingSample>> buffers;
  buffers.reserve(training_rows_.copies());
  training_rows_.for_each_mutable(
      [&](learned_routing::TrainingBuffer& buffer) { buffers.push_back(buffer.take_all()); });
  return learned_routing::merge_training_rows(std::move(buffers));
}

boost::asio::awaitable<void> commit_routing_weights(std::shared_ptr<NeuralRouter> router) {
  auto batch = router->take_weight_batch();
  if (batch.empty()) co_return;
  // Queued behind the batches handed over before it, so that once it is written they are too:
  // the stop path's last commit leaves nothing of this run unwritten. The wait is the blocking
  // pool's: its hand-off back to the caller's loop keeps that loop's count of work until the
  // caller has resumed, where awaiting a task spawned on the commit thread would let the thread
  // release it later, after the caller has finished, and stop a loop that was restarted
  // meanwhile.
  co_await base::run_blocking([&batch] {
    std::packaged_task<void()> commit(
        [&batch] { learned_routing::RoutingWeightStore::commit(std::move(batch)); });
    auto committed = commit.get_future();
    asio::post(weight_commit_pool(), std::move(commit));
    committed.get();
  });
}

boost::asio::awaitable<void> run_weight_commits(std::shared_ptr<NeuralRouter> router,
                                                std::shared_ptr<core::serving::StopSignal> stop) {
  while (!stop->stop_requested()) {
    const bool slept = co_await stop->sleep_for(kWeightCommitPeriod);
    if (!slept) break;
    co_await commit_routing_weights(router);
  }
}

boost::asio::awaitable<void> NeuralRouter::register_capability(std::string capability,
                                                               std::string vantle_name,
                                                               types::TransportEndpoint endpoint,
                                                               std::string source) {
  std::vector<types::CapabilityRegistration> one;
  one.push_back(
      {std::move(capability), std::move(vantle_name), std::move(endpoint), std::move(source)});
  co_await register_capabilities(std::move(one));
}

boost::asio::awaitable<RegistrationRefusals> NeuralRouter::register_capabilities(
    std::vector<types::CapabilityRegistration> registrations) {
  co_return co_await insert(std::move(registrations), false);
}

boost::asio::awaitable<void> NeuralRouter::register_own_capabilities(
    std::vector<types::CapabilityRegistration> registrations) {
  own_vantles_.write([&](std::vector<std::string>& names) {
    for (const auto& registration : registrations) {
      if (std::find(names.begin(), names.end(), registration.vantle_name) == names.end()) {
        names.push_back(registration.vantle_name);
      }
    }
  });
  co_await insert(std::move(registrations), true);
}

bool NeuralRouter::is_own_vantle(std::string_view vantle_name) const {
  return own_vantles_.read([&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), vantle_name) != names.end();
  });
}

std::optional<std::string> NeuralRouter::registration_refusal(
    std::string_view vantle_name, const types::TransportEndpoint& endpoint) const {
  if (is_own_vantle(vantle_name)) return own_name_refusal(vantle_name);
  return core::ipc::own_endpoint_refusal(endpoint);
}

boost::asio::awaitable<RegistrationRefusals> NeuralRouter::insert(
    std::vector<types::CapabilityRegistration> registrations, bool own) {
  RegistrationRefusals refusals;
  if (registrations.empty()) co_return refusals;
  const auto log = base::module_logger(base::log_targets::kNeuralRouterRegistry);

  // Each entry's record, made and logged before the registry is copied; the texts are shared
  // with the record, which the registry takes.
  struct Prepared {
    types::RegisteredCapability record;
    base::SharedText capability;
    base::SharedText vantle_name;
    std::string endpoint_text;
    double locality = 0.0;
  };
  std::vector<Prepared> prepared;
  prepared.reserve(registrations.size());
  const std::vector<std::string> own_names =
      own_vantles_.read([](const std::vector<std::string>& names) { return names; });
  // One look per distinct endpoint of the batch: a vantle registers many names at one socket.
  std::unordered_map<std::string, std::optional<std::string>> endpoint_verdicts;
  base::LoopTurns turns;
  for (std::size_t i = 0; i < registrations.size(); ++i) {
    auto& registration = registrations[i];
    // What the entry may not be, judged before anything is logged or kept: a refused entry's
    // texts may be as long as its source sent them, so its line shows only their start.
    const types::RegisteredText texts[] = {
        {"capability", registration.capability},
        {"vantle", registration.vantle_name},
        // route.register labels its source with the gate it came through, "{source}@{gate}".
        {"source", registration.source, 2 * types::kMaxRegisteredNameBytes + 1},
        {"endpoint", address_text(registration.endpoint), types::kMaxRegisteredEndpointBytes}};
    std::optional<std::string> refused = types::oversized_text_refusal(texts);
    std::string endpoint_text = registration.endpoint.to_uri();
    if (!refused && !own) {
      if (std::find(own_names.begin(), own_names.end(), registration.vantle_name) !=
          own_names.end()) {
        refused = own_name_refusal(registration.vantle_name);
      } else {
        auto [verdict, first] = endpoint_verdicts.try_emplace(endpoint_text);
        if (first) verdict->second = core::ipc::own_endpoint_refusal(registration.endpoint);
        refused = verdict->second;
      }
    }
    if (refused) {
      log->warn("⚠️  Not registered: {} → {}: {}", shown_start(registration.capability),
                shown_start(registration.vantle_name), *refused);
      refusals.push_back({i, std::move(*refused)});
      if (turns.due()) co_await base::yield_to_loop();
      continue;
    }
    Prepared entry;
    entry.endpoint_text = std::move(endpoint_text);
    log->info("✅ Registered capability: {} → {} @ {}", registration.capability,
              registration.vantle_name, entry.endpoint_text);
    entry.locality = endpoint_locality_score(registration.endpoint);
    entry.capability = base::SharedText(std::move(registration.capability));
    entry.vantle_name = base::SharedText(std::move(registration.vantle_name));
    entry.record.capability = entry.capability;
    entry.record.vantle_name = entry.vantle_name;
    entry.record.endpoint = std::move(registration.endpoint);
    entry.record.registered_at = base::now_utc();
    entry.record.source = base::SharedText(std::move(registration.source));
    entry.record.own = own;
    prepared.push_back(std::move(entry));
    if (turns.due()) co_await base::yield_to_loop();
  }
  // Nothing taken leaves the registry as it was: no new copy of it is made.
  if (prepared.empty()) co_return refusals;

  capabilities_.write([&](CapabilityMap& map) {
    // A list is searched once per batch, however often the batch names it: the first time by a
    // pass over it, after that in an index of its vantles made by one more pass.
    std::unordered_set<std::string_view> named;
    std::unordered_map<std::string_view, std::unordered_map<std::string_view, std::size_t>> indexes;
    for (auto& entry : prepared) {
      auto& record = entry.record;
      const auto slot = map.try_emplace(entry.capability.str()).first;
      auto& list = slot->second;
      std::unordered_map<std::string_view, std::size_t>* index = nullptr;
      std::optional<std::size_t> at;
      if (named.insert(slot->first).second) {
        const auto found =
            std::find_if(list.begin(), list.end(), [&](const types::RegisteredCapability& known) {
              return known.vantle_name.view() == entry.vantle_name.view();
            });
        if (found != list.end()) at = static_cast<std::size_t>(found - list.begin());
      } else {
        const auto [indexed, first] = indexes.try_emplace(slot->first);
        index = &indexed->second;
        if (first) {
          index->reserve(list.size());
          for (std::size_t i = 0; i < list.size(); ++i) {
            index->try_emplace(list[i].vantle_name.view(), i);
          }
        }
        if (const auto found = index->find(entry.vantle_name.view()); found != index->end()) {
          at = found->second;
        }
      }
      if (!at) {
        if (index != nullptr) index->emplace(entry.vantle_name.view(), list.size());
        record.registered_order = next_registered_order_++;
        list.push_back(std::move(record));
        continue;
      }
      auto& existing = list[*at];
      if (log->should_log(spdlog::level::debug)) {
        log->debug("   Updating {} endpoint for {} (was {}, now {})", entry.vantle_name.view(),
                   entry.capability.view(), existing.endpoint.to_uri(), entry.endpoint_text);
      }
      existing.endpoint = std::move(record.endpoint);
      existing.registered_at = record.registered_at;
      existing.source = std::move(record.source);
      existing.own = record.own;
    }
  });

  // The weights lock is shared by every loop's calls: it is taken once per turn.
  for (std::size_t begin = 0; begin < prepared.size(); begin += base::kEntriesPerTurn) {
    const std::size_t end = std::min(prepared.size(), begin + base::kEntriesPerTurn);
    for (std::size_t i = begin; i < end; ++i) {
      core::socket_discovery::register_capability_domain(prepared[i].capability,
                                                         prepared[i].vantle_name);
    }
    update_routing_weights([&](learned_routing::RoutingWeightStore& store) {
      for (std::size_t i = begin; i < end; ++i) {
        const Prepared& entry = prepared[i];
        store.entry(entry.capability, entry.vantle_name).topology_affinity =
            std::clamp(entry.locality, 0.0, 1.0);
        store.persist(entry.capability, entry.vantle_name);
      }
    });
    if (end < prepared.size()) co_await base::yield_to_loop();
  }
  co_return refusals;
}

boost::asio::awaitable<void> NeuralRouter::register_unix_capability(std::string capability,
                                                                    std::string vantle_name,
                                                                    std::string socket_path,
                                                                    std::string source) {
  types::TransportEndpoint endpoint(types::UnixSocket{std::move(socket_path)});
  co_await register_capability(std::move(capability), std::move(vantle_name), std::move(endpoint),
                               std::move(source));
}

boost::asio::awaitable<std::optional<std::vector<types::RegisteredCapability>>>
NeuralRouter::providers_of(std::string capability) const {
  co_return capabilities_.read(
      [&](const CapabilityMap& map) -> std::optional<std::vector<types::RegisteredCapability>> {
        const auto found = map.find(capability);
        if (found == map.end()) return std::nullopt;
        return found->second;
      });
}

double endpoint_locality_score(const types::TransportEndpoint& endpoint) {
  if (std::holds_alternative<types::UnixSocket>(endpoint.address) ||
      std::holds_alternative<types::AbstractSocket>(endpoint.address)) {
    return 1.0;
  }
  const std::string_view host = host_of(endpoint);
  for (std::string_view loopback : {"::1", "[::1]", "0.0.0.0", "127.0.0.1", "localhost"}) {
    if (host == loopback) return 1.0;
  }
  if (host.starts_with("192.168.") || host.starts_with("fe80:")) return 0.9;
  if (host.starts_with("10.") || host.starts_with("fd")) return 0.7;
  // The private block 172.16.0.0/12: its sixteen dotted prefixes 172.16. to 172.31.
  if (host.starts_with("172.") && host.size() >= 7 && host[6] == '.') {
    const int second = (host[4] - '0') * 10 + (host[5] - '0');
    if (host[4] >= '0' && host[4] <= '9' && host[5] >= '0' && host[5] <= '9' && second >= 16 &&
        second <= 31) {
      return 0.7;
    }
  }
  if (host.starts_with("169.254.") || host.starts_with("100.64.")) return 0.4;
  return 0.3;
}

}  // namespace halvex::neural_router
