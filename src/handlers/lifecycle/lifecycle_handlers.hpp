#pragma once

// What the lifecycle handlers share: the server's lifecycle manager (copies share its records)
// and the topology version, which every registration advances.

#include "graph/lifecycle_manager/lifecycle_manager.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace halvex::lifecycle_handlers {

struct LifecycleHandlers {
  // The server replaces it with the manager of its own family when it is made.
  lifecycle_manager::LifecycleManager lifecycle = lifecycle_manager::LifecycleManager::make("");
  // Starts at 1 when the server is built; the first registration reports 2.
  std::shared_ptr<std::atomic<std::uint64_t>> topology_version =
      std::make_shared<std::atomic<std::uint64_t>>(1);
};

}  // namespace halvex::lifecycle_handlers
