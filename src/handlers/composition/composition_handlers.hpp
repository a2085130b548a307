#pragma once

// What the composition handlers share: the server's lifecycle manager, whose records say which
// vantles of the composition are in place (copies share the records), and the server's own
// socket and family, which a candidate started by a test swap is told about.

#include "graph/lifecycle_manager/lifecycle_manager.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace halvex::composition_handlers {

struct CompositionHandlers {
  // The server sets it to the manager its lifecycle handlers use.
  lifecycle_manager::LifecycleManager lifecycle = lifecycle_manager::LifecycleManager::make("");
  // The server's socket and family.
  std::filesystem::path socket_path;
  std::string family_id;
  // Held while a test swap runs. Every swap of one server uses the same candidate socket path,
  // so a second swap waits for the first instead of removing its candidate's socket.
  std::shared_ptr<std::atomic<bool>> swap_running = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace halvex::composition_handlers
