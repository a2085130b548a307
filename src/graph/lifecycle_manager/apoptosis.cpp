// Apoptosis: a vantle dies after every vantle that depends on it, and a system-wide shutdown
// stops them all in an order that lets dependents go first and nucleus-launched vantles go in the
// reverse of their launch.

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/utc_time.hpp"
#include "graph/lifecycle_manager/lifecycle_manager.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace halvex::lifecycle_manager {

namespace {

struct CascadeEntry {
  std::string name;
  ApoptosisReason reason;
};

}  // namespace

boost::asio::awaitable<void> LifecycleManager::apoptosis(std::string name,
                                                         ApoptosisReason reason) const {
  const auto log = base::module_logger(base::log_targets::kLifecycleManagerApoptosis);

  // Depth-first over depended_by; the reverse of the order in which the walk first takes each
  // vantle stops the deepest dependents first and every vantle once, cycles included.
  std::vector<CascadeEntry> stack{{std::move(name), std::move(reason)}};
  std::set<std::string> visited;
  std::vector<CascadeEntry> cascade;
  while (!stack.empty()) {
    CascadeEntry entry = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(entry.name).second) continue;
    vantles_->read([&](const VantleMap& vantles) {
      const auto found = vantles.find(entry.name);
      if (found == vantles.end()) return;
      for (const std::string& dependent : found->second.depended_by) {
        if (!visited.contains(dependent)) {
          stack.push_back({dependent, ApoptosisReason::dependency_death(entry.name)});
        }
      }
    });
    cascade.push_back(std::move(entry));
  }
  std::reverse(cascade.begin(), cascade.end());

  for (const CascadeEntry& entry : cascade) {
    const std::string reason_text = entry.reason.text();
    log->info("💀 Initiating apoptosis for {}: {}", entry.name, reason_text);
    const auto registration =
        vantles_->write([&](VantleMap& vantles) -> std::optional<std::uint64_t> {
          const auto found = vantles.find(entry.name);
          if (found == vantles.end()) return std::nullopt;
          found->second.state = LifecycleState::Apoptosis{entry.reason, base::now_utc()};
          rerank(found->second);
          return found->second.registration;
        });
    if (!registration) {
      log->warn("⚠️ Vantle not found for apoptosis: {}", entry.name);
      continue;
    }

    // Dead whether or not a signal went out: the sequence's answer is not consulted.
    const KillOutcome killed = co_await kill_recorded_process(entry.name);

    vantles_->write([&](VantleMap& vantles) {
      record_dead(vantles, entry.name, *registration, reason_text, killed.pid);
    });
    log->info("💀 {} apoptosis complete", entry.name);
  }
}

boost::asio::awaitable<void> LifecycleManager::shutdown_all() const {
  const auto log = base::module_logger(base::log_targets::kLifecycleManagerApoptosis);
  log->info("🛑 Initiating system-wide shutdown");
  shutdown_->write([](bool& down) { down = true; });

  struct StopKey {
    std::string name;
    std::uint32_t launch_index;
    std::size_t dependents;
  };
  std::vector<StopKey> keys = vantles_->read([](const VantleMap& vantles) {
    std::vector<StopKey> collected;
    collected.reserve(vantles.size());
    for (const auto& [name, record] : vantles) {
      // Vantles nucleus start did not launch sort as launched last, so they stop first.
      collected.push_back({name,
                           record.launch_index.value_or(std::numeric_limits<std::uint32_t>::max()),
                           record.depended_by.size()});
    }
    return collected;
  });
  std::stable_sort(keys.begin(), keys.end(), [](const StopKey& a, const StopKey& b) {
    if (a.launch_index != b.launch_index) return a.launch_index > b.launch_index;
    return a.dependents < b.dependents;
  });

  for (const StopKey& key : keys) {
    co_await apoptosis(key.name, ApoptosisReason::system_shutdown());
  }
  log->info("✅ System shutdown complete");
}

void LifecycleManager::record_dead(VantleMap& vantles, const std::string& name,
                                   std::uint64_t registration, const std::string& reason,
                                   std::optional<std::uint32_t> stopped_pid) const {
  const auto found = vantles.find(name);
  if (found == vantles.end()) return;
  ManagedVantle& record = found->second;
  const bool same_registration = record.registration == registration;
  // The pid of the process stopped goes, also from a registration anew that kept it as the
  // process halvex started: the system may hand that number on. A process recorded after the
  // stop took its target (a respawn under way) was not stopped, and stays.
  const bool holds_stopped =
      stopped_pid && record.pid == stopped_pid &&
      (same_registration || record.pid_origin == PidOrigin::kStartedByHalvex);
  if (!same_registration && !holds_stopped) return;
  if (holds_stopped) {
    record.pid.reset();
    record.pid_origin = PidOrigin::kReported;
  }
  if (!record.pid) record.started_by_halvex = false;
  if (same_registration) record.state = LifecycleState::Dead{base::now_utc(), reason};
  rerank(record);
}

}  // namespace halvex::lifecycle_manager
