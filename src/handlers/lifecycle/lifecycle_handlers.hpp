#pragma once

// What the lifecycle handlers share: the server's lifecycle manager (copies share its records)
// and the topology version, which every registration advances.

#include "graph/lifecycle_manager/lifecycle_manager.hpp"
#include "handlers/family_seams.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace halvex::lifecycle_handlers {

// The graph executions the server tracks, and how many of them are still running.
struct WorkloadCounts {
  std::size_t total = 0;
  std::size_t running = 0;
};

struct LifecycleHandlers {
  // The server replaces it with the manager of its own family when it is made.
  lifecycle_manager::LifecycleManager lifecycle = lifecycle_manager::LifecycleManager::make("");
  // Starts at 1 when the server is built; the first registration reports 2.
  std::shared_ptr<std::atomic<std::uint64_t>> topology_version =
      std::make_shared<std::atomic<std::uint64_t>>(1);
  // Counts the server's graph executions; empty when the server tracks none.
  handlers::GraphTableRead<WorkloadCounts> workloads;
};

}  // namespace halvex::lifecycle_handlers
