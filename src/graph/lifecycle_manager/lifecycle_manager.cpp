/*
 * Builds a manager around freshly made shared state, and moves records within its eviction order
 * when their rank changes.
 */
#include "graph/lifecycle_manager/lifecycle_manager.hpp"

#include "host/vantle_socket_dirs.hpp"

namespace halvex::lifecycle_manager {

LifecycleManager LifecycleManager::make(std::string_view family_id) {
  auto resolved = host::resolved_socket_dir();
  LifecycleManager manager;
  manager.family_id_ = std::string(family_id);
  manager.health_checker_ = HealthChecker{std::move(resolved.socket_dir), resolved.duration};
  // The default constructor leaves these pointers null and methods such as rerank dereference them
  // unchecked, so each must be set before the manager is returned.
  manager.vantles_ = make_shared_guarded(VantleMap{});
  manager.waiting_dependents_ =
      make_shared_guarded(std::map<std::string, std::vector<std::string>>{});
  manager.eviction_order_ = make_shared_guarded(EvictionOrder{});
  manager.socket_nucleation_ = make_shared_guarded(SocketNucleation{});
  manager.shutdown_ = make_shared_guarded(false);
  manager.stopping_ = make_shared_guarded(false);
  manager.registrations_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  manager.resurrections_ = make_shared_guarded(std::set<std::string>{});
  return manager;
}

void LifecycleManager::rerank(const ManagedVantle& record) const {
  // Ranked before the order's lock is taken; the map's lock, held by the caller, keeps the record
  // still meanwhile.
  const EvictionRank rank = eviction_rank(record);
  eviction_order_->write([&](EvictionOrder& order) { order.rerank(record.name, rank); });
}

}  // namespace halvex::lifecycle_manager
