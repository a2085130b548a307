// Germination: a vantle enters the manager's care as incubating, and the dependents lists follow
// every change of the records. The reads hand out copies, taken under the lock and used after it.
//
// Registration is open to every client, so its cost must not grow with the map: it touches only
// the lists of the names the old and the new record depend on, and finds the vantles that already
// name a new one among the waiting dependents, kept for names that have no record yet. Each list
// is kept in name order, the order a rebuild from all records gives. For the same reason a full
// map does not refuse a new name while a record can give way for it: the eviction order names
// that record without a pass over the map, and its leaving touches only the lists it is on.

#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/plain_name.hpp"
#include "base/utc_time.hpp"
#include "core/ipc/own_endpoint.hpp"
#include "graph/lifecycle_manager/lifecycle_manager.hpp"
#include "graph/neural_graph/encoding.hpp"
#include "host/neural_api_socket.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::lifecycle_manager {

namespace {

ManagedVantle incubating_record(std::string_view name, std::string_view family_id,
                                std::filesystem::path socket_path,
                                std::optional<std::uint32_t> pid) {
  ManagedVantle record;
  record.name = std::string(name);
  record.family_id = std::string(family_id);
  record.socket_path = std::move(socket_path);
  record.pid = pid;
  record.state = LifecycleState::Incubating{base::now_utc(), kIncubationTimeoutMs};
  return record;
}

using WaitingDependents = std::map<std::string, std::vector<std::string>>;

// The list that holds the names of the records naming `dependency`: that record's depended_by,
// or, while it has no record, its entry among the waiting dependents (made when missing).
std::vector<std::string>& dependents_of(LifecycleManager::VantleMap& vantles,
                                        WaitingDependents& waiting, const std::string& dependency) {
  if (const auto found = vantles.find(dependency); found != vantles.end()) {
    return found->second.depended_by;
  }
  return waiting[dependency];
}

// Removes every entry `name` from a list kept in name order.
void remove_dependent(std::vector<std::string>& dependents, const std::string& name) {
  const auto [first, last] = std::equal_range(dependents.begin(), dependents.end(), name);
  dependents.erase(first, last);
}

// Removes `name` from the dependents of `dependency`; a waiting entry left empty goes.
void withdraw_dependent(LifecycleManager::VantleMap& vantles, WaitingDependents& waiting,
                        const std::string& dependency, const std::string& name) {
  if (const auto found = vantles.find(dependency); found != vantles.end()) {
    remove_dependent(found->second.depended_by, name);
  } else if (const auto entry = waiting.find(dependency); entry != waiting.end()) {
    remove_dependent(entry->second, name);
    if (entry->second.empty()) waiting.erase(entry);
  }
}

// Takes the record of `name` out of the map as if it had never been registered: it leaves the
// lists of what it named, and the vantles that name it wait for it again.
void give_way(LifecycleManager::VantleMap& vantles, WaitingDependents& waiting,
              const std::string& name) {
  const auto found = vantles.find(name);
  if (found == vantles.end()) return;
  ManagedVantle gone = std::move(found->second);
  vantles.erase(found);
  for (const std::string& dependency : gone.depends_on) {
    if (dependency != name) withdraw_dependent(vantles, waiting, dependency, name);
  }
  remove_dependent(gone.depended_by, name);
  if (!gone.depended_by.empty()) waiting[name] = std::move(gone.depended_by);
}

// Why `record` is larger than a record may be (LifecycleManager::kMaxDependencies and
// kMaxRecordBytes); none when it fits.
std::optional<std::string> record_size_problem(const ManagedVantle& record) {
  if (record.depends_on.size() > LifecycleManager::kMaxDependencies) {
    return fmt::format("Vantle depends on {} vantles, at most {}; not registered",
                       record.depends_on.size(), LifecycleManager::kMaxDependencies);
  }
  std::size_t bytes = record.name.size() + record.socket_path.native().size();
  if (record.binary_path) bytes += record.binary_path->native().size();
  if (record.node_id) bytes += record.node_id->size();
  for (const std::string& dependency : record.depends_on) {
    bytes += dependency.size() + record.name.size();
  }
  // The node is measured only while the rest fits: its text is never made for a record that is
  // already too large.
  if (bytes <= LifecycleManager::kMaxRecordBytes && record.deployment_node) {
    bytes += json::to_text(neural_graph::to_json_value(*record.deployment_node)).size();
  }
  if (bytes <= LifecycleManager::kMaxRecordBytes) return std::nullopt;
  return fmt::format(
      "Vantle record too large: its names, paths and deployment node take more than {} bytes; "
      "not registered",
      LifecycleManager::kMaxRecordBytes);
}

// A process halvex started stays under the record of its name when the name is registered anew
// (a respawned vantle announcing itself, say): it and who started it go to the new record, which
// is where an apoptosis and the stop at shutdown find it. A pid the registration reports instead
// is not taken over it, for nothing else would stop halvex's process: the warning names both.
// A registration of another process that halvex started records that one: only nucleus start
// registers so, into a manager of its own before anything there is respawned, and it holds every
// process it started until its stop.
void keep_started_process(const ManagedVantle& old, ManagedVantle& record, spdlog::logger& log) {
  if (!old.pid || old.pid_origin != PidOrigin::kStartedByHalvex) return;
  if (record.pid && record.pid_origin == PidOrigin::kStartedByHalvex) return;
  if (record.pid && *record.pid != *old.pid) {
    log.warn(
        "⚠️ {} registered anew with PID {}: the process halvex started (PID {}) stays "
        "under its record; PID {} is not recorded",
        record.name, *record.pid, *old.pid, *record.pid);
  }
  record.pid = old.pid;
  record.pid_origin = PidOrigin::kStartedByHalvex;
  record.started_by_halvex = true;
}

// The record `old` with what a discovery run learnt in `found`: see Reregistration::kRefresh.
ManagedVantle refreshed(const ManagedVantle& old, ManagedVantle found) {
  ManagedVantle record = old;
  record.socket_path = std::move(found.socket_path);
  if (found.binary_path) {
    record.binary_path = std::move(found.binary_path);
    if (!record.node_id) record.node_id = std::move(found.node_id);
  }
  if (record.state.is<LifecycleState::Dead>()) {
    record.state = std::move(found.state);
    record.metrics.health_failures = 0;
  }
  return record;
}

}  // namespace

std::optional<std::string> LifecycleManager::record_refusal(const ManagedVantle& record) {
  if (auto problem = record_size_problem(record)) return problem;
  // Every record passes here, whoever makes it: the gate is never one of its vantles, under its
  // own names (a record "neural-api" would be given the server's socket) nor under whatever path,
  // "unix://" form, link or TCP endpoint it is named.
  if (auto reserved = host::reserved_vantle_name_problem(record.name)) return reserved;
  return core::ipc::own_socket_text_refusal(record.socket_path.native());
}

base::Result<Registered> LifecycleManager::insert_record(ManagedVantle record, std::string_view how,
                                                         Reregistration reregistration) {
  // Measured before the lock: a refused record changes nothing.
  if (auto problem = record_refusal(record)) {
    return base::ErrorChain::because(std::move(*problem));
  }
  return vantles_->write([&](VantleMap& vantles) -> base::Result<Registered> {
    const auto log = base::module_logger(base::log_targets::kLifecycleManagerGermination);
    const auto existing = vantles.find(record.name);
    const bool known = existing != vantles.end();
    std::optional<std::string> gives_way;
    if (!known && vantles.size() >= kMaxManagedVantles) {
      gives_way = eviction_order_->write([&](EvictionOrder& order) {
        return order.take_next_to_give_way(
            [&](const std::string& name) -> std::optional<EvictionRank> {
              const auto found = vantles.find(name);
              if (found == vantles.end()) return std::nullopt;
              return eviction_rank(found->second);
            });
      });
      if (!gives_way) {
        return base::ErrorChain::because(fmt::format(
            "Lifecycle registry is full (at most {} vantles); vantle '{}' not registered",
            kMaxManagedVantles, record.name));
      }
      log->info(
          "Lifecycle registry is full (at most {} vantles); vantle '{}' ({}) gives way to '{}'",
          kMaxManagedVantles, *gives_way, vantles.at(*gives_way).state.json_name(), record.name);
    }
    const bool refresh = reregistration == Reregistration::kRefresh;
    if (known && refresh) {
      record = refreshed(existing->second, std::move(record));
    } else {
      record.registration = registrations_->fetch_add(1) + 1;
    }
    if (known && !refresh) keep_started_process(existing->second, record, *log);
    const std::string name = record.name;
    if (gives_way) {
      // The socket path a respawn assigned it goes with the record: the assignments are as many
      // as the records.
      socket_nucleation_->write(
          [&](SocketNucleation& nucleation) { nucleation.forget(*gives_way, family_id_); });
    }
    waiting_dependents_->write([&](WaitingDependents& waiting) {
      if (gives_way) give_way(vantles, waiting, *gives_way);
      std::vector<std::string> dependents;
      if (known) {
        // The old record's entries leave the lists of what it named; the vantles that name it
        // keep naming the new one, all but itself.
        for (const std::string& dependency : existing->second.depends_on) {
          if (dependency != name) withdraw_dependent(vantles, waiting, dependency, name);
        }
        dependents = std::move(existing->second.depended_by);
        remove_dependent(dependents, name);
      } else if (const auto found = waiting.find(name); found != waiting.end()) {
        dependents = std::move(found->second);
        waiting.erase(found);
      }
      record.depended_by = std::move(dependents);
      ManagedVantle& stored = vantles.insert_or_assign(name, std::move(record)).first->second;
      for (const std::string& dependency : stored.depends_on) {
        // A vantle naming itself adds to its own depended_by while reading its own depends_on:
        // two different vectors, so the loop stays valid.
        std::vector<std::string>& list = dependents_of(vantles, waiting, dependency);
        list.insert(std::upper_bound(list.begin(), list.end(), name), name);
      }
    });
    // Discovery registers only a vantle that answered it: a sighting. A client's registration
    // says nothing of whether anything answers there.
    const ManagedVantle& recorded = vantles.at(name);
    const EvictionRank rank = eviction_rank(recorded);
    eviction_order_->write([&](EvictionOrder& order) {
      if (!known || !refresh) order.registered(name, rank);
      if (refresh) order.seen_alive(name, rank);
    });
    log->info("🌱 Registered vantle: {} ({})", name, how);
    return Registered{recorded.pid};
  });
}

base::Result<Registered> LifecycleManager::register_vantle(
    std::string_view name, std::filesystem::path socket_path, std::optional<std::uint32_t> pid,
    std::optional<neural_graph::GraphNode> deployment_node, Reregistration reregistration) {
  if (auto problem = base::plain_name_problem("name", name)) {
    return base::ErrorChain::because(std::move(*problem));
  }
  ManagedVantle record = incubating_record(name, family_id_, std::move(socket_path), pid);
  if (deployment_node) record.depends_on = deployment_node->depends_on;
  record.deployment_node = std::move(deployment_node);
  return insert_record(std::move(record), "incubating", reregistration);
}

base::Result<Registered> LifecycleManager::register_launched_vantle(
    std::string_view name, std::filesystem::path socket_path, std::optional<std::uint32_t> pid,
    std::filesystem::path binary_path, std::string node_id, PidOrigin origin,
    Reregistration reregistration) {
  if (auto problem = base::plain_name_problem("name", name)) {
    return base::ErrorChain::because(std::move(*problem));
  }
  ManagedVantle record = incubating_record(name, family_id_, std::move(socket_path), pid);
  record.pid_origin = pid ? origin : PidOrigin::kReported;
  record.started_by_halvex = record.pid_origin == PidOrigin::kStartedByHalvex;
  record.binary_path = std::move(binary_path);
  record.node_id = std::move(node_id);
  return insert_record(std::move(record), "binary-launch, supervised", reregistration);
}

void LifecycleManager::rebuild_depended_by() {
  vantles_->write([&](VantleMap& vantles) {
    waiting_dependents_->write([&](WaitingDependents& waiting) {
      waiting.clear();
      for (auto& [name, record] : vantles) record.depended_by.clear();
      // The records are visited in name order, so every list comes out in name order too.
      for (const auto& [name, record] : vantles) {
        for (const std::string& dependency : record.depends_on) {
          dependents_of(vantles, waiting, dependency).push_back(name);
        }
      }
    });
  });
}

std::vector<ManagedVantle> LifecycleManager::list_vantles() const {
  return vantles_->read([](const VantleMap& vantles) {
    std::vector<ManagedVantle> copies;
    copies.reserve(vantles.size());
    for (const auto& [name, record] : vantles) copies.push_back(record);
    return copies;
  });
}

std::optional<ManagedVantle> LifecycleManager::get_vantle(std::string_view name) const {
  return vantles_->read([&](const VantleMap& vantles) -> std::optional<ManagedVantle> {
    const auto found = vantles.find(std::string(name));
    if (found == vantles.end()) return std::nullopt;
    return found->second;
  });
}

}  // namespace halvex::lifecycle_manager
