// Where the server modes put the Neural API socket and the sockets beside it.

#include "cli/modes/neural_api_settings.hpp"
#include "cli/modes/neural_api.hpp"

#include "support/env_scope.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace halvex::cli {
namespace {

namespace fs = std::filesystem;

// With HALVEX_SOCKET_DIR unset the directory is XDG_RUNTIME_DIR plus "vellix", or /run/vellix when
// that is unset too. The family id goes into the file name, so "f1" gives neural-api-f1.sock.
TEST(NeuralApiSettings, DefaultSocketFollowsTheRuntimeDirectory) {
  test_env::EnvScope env;
  env.unset("HALVEX_SOCKET_DIR");
  env.set("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(family_neural_api_socket_path(std::nullopt, "f1"),
            fs::path("/run/user/1000/vellix/neural-api-f1.sock"));
  env.unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(family_neural_api_socket_path(std::nullopt, "f1"),
            fs::path("/run/vellix/neural-api-f1.sock"));

  // Once set, this variable replaces the whole directory and no "vellix" is added beneath it; a
  // value passed to socket_dir_override still wins over it.
  env.set("HALVEX_SOCKET_DIR", "/srv/s");
  EXPECT_EQ(socket_dir_override(std::nullopt), std::optional<std::string>("/srv/s"));
  EXPECT_EQ(socket_dir_override(std::string("/other")), std::optional<std::string>("/other"));
  EXPECT_EQ(socket_path_in_dir("store", socket_dir_override(std::nullopt)),
            fs::path("/srv/s/store.sock"));
  EXPECT_EQ(family_neural_api_socket_path(std::nullopt, "f1"),
            fs::path("/srv/s/neural-api-f1.sock"));
  // An explicit path is taken as it is, whether it exists or not.
  EXPECT_EQ(family_neural_api_socket_path(fs::path("/nowhere/x.sock"), "f1"),
            fs::path("/nowhere/x.sock"));
}

TEST(NeuralApiSettings, FamilyIsSettledFirstAndDefaultsToDefault) {
  test_env::EnvScope env;
  // The family variables and USER are cleared and the home and data directories lead nowhere, so
  // that the machine running the test cannot supply an id and the fallback is reached.
  for (const char* name : {"FAMILY_ID", "HALVEX_FAMILY_ID"}) env.unset(name);
  env.set("HOME", "/nonexistent-home");
  env.set("XDG_DATA_HOME", "/nonexistent-data");
  env.unset("USER");
  env.set("HALVEX_SOCKET_DIR", "/srv/s");
  const NeuralApiSettings settings =
      resolve_neural_api_settings("graphs", std::nullopt, std::nullopt);
  EXPECT_EQ(settings.graphs_dir, fs::path("graphs"));
  EXPECT_EQ(settings.family_id, "default");
  // The settled id is part of the file name, so the family has to be resolved before the path is
  // built.
  EXPECT_EQ(settings.socket_path, fs::path("/srv/s/neural-api-default.sock"));
  // HALVEX_SOCKET_DIR is still set here, yet the explicit path is kept whole and "f1" is not
  // worked into it.
  const NeuralApiSettings given =
      resolve_neural_api_settings("g", fs::path("/x/n.sock"), std::string("f1"));
  EXPECT_EQ(given.family_id, "f1");
  EXPECT_EQ(given.socket_path, fs::path("/x/n.sock"));
}

TEST(NeuralApiSettings, HttpApiSocketLiesBesideTheNeuralApiSocket) {
  struct Case {
    fs::path socket;
    fs::path expected;
  };
  // The new name takes the place of the last path component, so a bare "n" stays relative. The
  // root falls to /tmp like the empty path; plain parent_path() would give "/" for it, since the
  // root is its own parent.
  for (const Case& c :
       {Case{"/run/x/n.sock", "/run/x/halvex-api-f1.sock"}, Case{"n", "halvex-api-f1.sock"},
        Case{"/", "/tmp/halvex-api-f1.sock"}, Case{"", "/tmp/halvex-api-f1.sock"}}) {
    EXPECT_EQ(http_api_socket_path(c.socket, "f1"), c.expected) << c.socket;
  }
}

}  // namespace
}  // namespace halvex::cli
