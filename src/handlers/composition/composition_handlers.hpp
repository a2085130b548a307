#pragma once

// What the composition handlers share: the server's lifecycle manager, whose records say which
// vantles of the composition are in place (copies share the records), the server's topology
// version, the way to run a graph on the server's own graph handlers, and the server's own
// socket and family, which a candidate started by a test swap is told about, and the translation
// registry through which deployment outcomes are published.

#include "base/asio/async_mutex.hpp"
#include "base/error_chain.hpp"
#include "graph/lifecycle_manager/lifecycle_manager.hpp"
#include "handlers/family_seams.hpp"
#include "routing/capability_translation/registry.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace halvex::composition_handlers {

// Runs "graph.execute" with the params given and answers what it answers (a named seam).
using GraphExecutor = handlers::GraphRun;

struct CompositionHandlers {
  // The server sets it to the manager its lifecycle handlers use.
  lifecycle_manager::LifecycleManager lifecycle = lifecycle_manager::LifecycleManager::make("");
  // The server's socket and family.
  std::filesystem::path socket_path;
  std::string family_id;
  // The turn of a test swap, held while it runs. Every swap of one server uses the same
  // candidate socket path, so a second swap waits for the first instead of removing its
  // candidate's socket; swaps waiting take their turns in the order they came.
  std::shared_ptr<base::AsyncMutex> swap_turns = std::make_shared<base::AsyncMutex>();
  // The server shares its lifecycle handlers' counter.
  std::shared_ptr<std::atomic<std::uint64_t>> topology_version =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Bound by the server to its graph handlers; empty where there are none.
  GraphExecutor execute_graph;
  // The server's translation registry: deployment results and the orchestration's announcement
  // and verification go to whichever vantle provides "gossip.advertise" or
  // "composition.validate".
  std::shared_ptr<capability_translation::SharedTranslationRegistry> translations =
      std::make_shared<capability_translation::SharedTranslationRegistry>();
  // Where the host's /proc lives: "/" on a host, a fixture directory in tests.
  std::filesystem::path host_root = "/";
};

}  // namespace halvex::composition_handlers
