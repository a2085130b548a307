#pragma once

// The environment of a capability-handler test: every directory and identity that the router and
// discovery read points into the test's own temporary directory, and the variables that would
// point a vantle's socket elsewhere are cleared.

#include "core/socket_discovery/capability_domains.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace halvex::capability_call {

inline void isolate_router_environment(test_env::EnvScope& env, const test_support::TempDir& temp,
                                       const std::string& unique,
                                       const std::filesystem::path& socket_dir) {
  env.set("HALVEX_SOCKET_DIR", socket_dir.string());
  env.set("XDG_RUNTIME_DIR", temp.file("xdg"));
  for (const char* name :
       {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    env.set(name, temp.file("home"));
  }
  env.set("HALVEX_FAMILY_ID", unique);
  env.set("USER", unique);
  for (const char* name :
       {"FAMILY_ID", "HALVEX_STRICT_DISCOVERY", "HALVEX_ZRQN_ENFORCE", "HALVEX_INSECURE",
        "IPC_PROTOCOL", "FERROX_SOCKET", "LYRION_SOCKET", "CORLATH_SOCKET", "KELLISAR_SOCKET",
        "GRUBWICK_SOCKET", "VIMBLE_SOCKET"}) {
    env.unset(name);
  }
}

// A router of `unique` on an empty in-memory registry, in the environment above with
// `socket_dir` created: the test decides what is registered, and no scan of the socket
// directories adds to it. The capability domains registered by earlier tests are cleared.
inline std::shared_ptr<neural_router::NeuralRouter> isolated_router(
    test_env::EnvScope& env, const test_support::TempDir& temp, const std::string& unique,
    const std::filesystem::path& socket_dir) {
  core::socket_discovery::capability_domains_testing::clear_registrations();
  std::filesystem::create_directories(socket_dir);
  isolate_router_environment(env, temp, unique, socket_dir);
  auto router = neural_router::NeuralRouter::create(
      unique, learned_routing::RoutingWeightStore::in_memory(), std::nullopt);
  router->mark_lazy_rescan_done();
  return router;
}

}  // namespace halvex::capability_call
