#include "graph/lifecycle_manager/eviction_order.hpp"

namespace halvex::lifecycle_manager {

EvictionRank eviction_rank(const ManagedVantle& record) {
  // Whatever state it is in, a record under which halvex holds a process it started, or for
  // which it is starting one, is where that process is found again to be stopped.
  if (record.resurrection_under_way ||
      (record.pid && record.pid_origin == PidOrigin::kStartedByHalvex)) {
    return EvictionRank::kSupervised;
  }
  if (record.state.is<LifecycleState::Dead>()) return EvictionRank::kDead;
  if (record.started_by_halvex && !record.state.is<LifecycleState::Apoptosis>()) {
    return EvictionRank::kSupervised;
  }
  return EvictionRank::kUnsupervised;
}

void EvictionOrder::registered(const std::string& name, EvictionRank rank) {
  place(name, Place{rank, 0, ++events_});
}

void EvictionOrder::seen_alive(const std::string& name, EvictionRank rank) {
  const auto found = places_.find(name);
  const std::uint64_t seen = ++events_;
  place(name, Place{rank, seen, found == places_.end() ? seen : found->second.registered});
}

void EvictionOrder::rerank(const std::string& name, EvictionRank rank) {
  const auto found = places_.find(name);
  if (found == places_.end() || found->second.rank == rank) return;
  place(name, Place{rank, found->second.seen, found->second.registered});
}

void EvictionOrder::remove(const std::string& name) {
  const auto found = places_.find(name);
  if (found == places_.end()) return;
  order_.erase(key_of(found->second));
  places_.erase(found);
}

void EvictionOrder::place(const std::string& name, Place place) {
  const auto [found, inserted] = places_.try_emplace(name, place);
  if (!inserted) {
    order_.erase(key_of(found->second));
    found->second = place;
  }
  order_.emplace(key_of(place), name);
}

}  // namespace halvex::lifecycle_manager
