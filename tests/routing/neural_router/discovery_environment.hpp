#pragma once

// The environment of a discovery test: the socket directory `run_dir` (created) and the runtime
// directory inside the test's own `dir`, no executable search path outside it, and none of the
// variables that would point discovery at another bind host, executable or rule.

#include "support/env_scope.hpp"

#include <filesystem>

namespace halvex::neural_router::discovery_testing {

inline void isolate_discovery_environment(test_env::EnvScope& env, const std::filesystem::path& dir,
                                          const std::filesystem::path& run_dir) {
  for (const char* name : {"HALVEX_BIND_ADDRESS", "NORVANE_DUVIDAV_BIN", "HALVEX_DUVIDAV_BIN_DIR",
                           "HALVEX_STRICT_DISCOVERY"}) {
    env.unset(name);
  }
  std::filesystem::create_directories(run_dir);
  env.set("HALVEX_SOCKET_DIR", run_dir.string());
  env.set("XDG_RUNTIME_DIR", dir.string());
  env.set("PATH", dir.string());
}

}  // namespace halvex::neural_router::discovery_testing
