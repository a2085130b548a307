#pragma once

// Test helpers for code that reads the environment and the file system: environment variables
// changed for one test and restored afterwards, and a private temporary directory.

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::test_env {

// Sets and unsets variables (any bytes) and puts every touched variable back when it goes.
class EnvScope {
 public:
  EnvScope() = default;
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  // Unsets every setting that decides how a call to a vantle is secured (family id, zrqn
  // enforcement, the security provider and its socket, the socket directories), so that only
  // what a test sets decides.
  void unset_secure_channel_settings() {
    for (const char* name :
         {"FAMILY_ID", "HALVEX_FAMILY_ID", "HALVEX_ZRQN_ENFORCE", "HALVEX_INSECURE",
          "HALVEX_SECURITY_SOCKET", "SECURITY_PROVIDER_SOCKET", "HALVEX_SECURITY_PROVIDER",
          "HALVEX_SOCKET_DIR", "XDG_RUNTIME_DIR", "FERROX_SOCKET", "FERROX_UDS_REQUIRE_ZRQN",
          "ZRQN_STRICT_MODE"}) {
      unset(name);
    }
  }
  // Sets the variable when a value is given, unsets it otherwise.
  void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      set(name, *value);
    } else {
      unset(name);
    }
  }

 private:
  void remember(const std::string& name) {
    for (const auto& entry : saved_) {
      if (entry.first == name) return;
    }
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh private directory, removed with its content when it goes.
using TempDir = test_support::TempDir;

// Writes `bytes` to `path`, creating its parent directories.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// Creates an empty file at `path` (and its parent directories) where only its presence counts.
inline void touch(const std::filesystem::path& path) { write_file(path, ""); }

// Makes `dir` the current directory and returns to the previous one when it goes.
class CurrentDir {
 public:
  explicit CurrentDir(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  CurrentDir(const CurrentDir&) = delete;
  CurrentDir& operator=(const CurrentDir&) = delete;
  ~CurrentDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }

 private:
  std::filesystem::path previous_;
};

}  // namespace halvex::test_env
