#pragma once

// What the composition handlers share: the server's lifecycle manager, whose records say which
// vantles of the composition are in place (copies share the records).

#include "graph/lifecycle_manager/lifecycle_manager.hpp"

namespace halvex::composition_handlers {

struct CompositionHandlers {
  // The server sets it to the manager its lifecycle handlers use.
  lifecycle_manager::LifecycleManager lifecycle = lifecycle_manager::LifecycleManager::make("");
};

}  // namespace halvex::composition_handlers
