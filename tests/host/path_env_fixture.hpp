#pragma once

// The environment the host's path and socket-directory tests start from: none of the variables
// those rules read, a user the user database does not know, and a temporary directory the system
// directories can be pointed into.

#include "host/system_paths.hpp"

#include "support/env_scope.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace halvex::host::path_env {

namespace fs = std::filesystem;
using test_env::EnvScope;
using test_env::TempDir;

// Every variable the path and socket rules read, so that each test starts from none of them.
inline constexpr const char* kVariables[] = {"HALVEX_SOCKET_DIR",
                                             "XDG_RUNTIME_DIR",
                                             "XDG_DATA_HOME",
                                             "XDG_CONFIG_HOME",
                                             "XDG_CACHE_HOME",
                                             "XDG_STATE_HOME",
                                             "HOME",
                                             "HALVEX_FAMILY_ID",
                                             "FAMILY_ID",
                                             "USER",
                                             "NEURAL_API_SOCKET"};

inline std::optional<fs::path> g_user_database_home;
inline std::optional<fs::path> fake_user_database() { return g_user_database_home; }

class PathEnvTest : public ::testing::Test {
 protected:
  PathEnvTest() {
    for (const char* name : kVariables) env_.unset(name);
    // A user the user database does not know, unless a test says otherwise.
    g_user_database_home.reset();
    previous_lookup_ = system_paths_testing::replace_home_lookup(&fake_user_database);
  }
  ~PathEnvTest() override { system_paths_testing::replace_home_lookup(previous_lookup_); }

  // Points every system directory into the temporary directory, so from_env succeeds there.
  fs::path use_private_system_dirs() {
    const fs::path root = tmp_.path() / "system";
    env_.set("HALVEX_SOCKET_DIR", (root / "run").string());
    env_.set("XDG_DATA_HOME", (root / "data").string());
    env_.set("XDG_CONFIG_HOME", (root / "config").string());
    env_.set("XDG_CACHE_HOME", (root / "cache").string());
    env_.set("XDG_STATE_HOME", (root / "state").string());
    // A user name no fallback directory exists for.
    env_.set("USER", "nobody-" + tmp_.path().filename().string());
    return root / "run";
  }

  EnvScope env_;
  TempDir tmp_;
  system_paths_testing::HomeLookup previous_lookup_ = nullptr;
};

}  // namespace halvex::host::path_env
