/*
 * Checks where the runtime, data, configuration, cache and state directories come from:
 * environment variables first, then the home directory, then fixed system paths. with_fallbacks
 * gives an answer even where from_env reports an error, and from_env also creates what is missing.
 * The tests steer both through the process environment and g_user_database_home, so these must be
 * set before the call under test. Expected values list the directories in the order runtime, data,
 * configuration, cache, state.
 */
#include "host/system_paths.hpp"

#include "host/path_env_fixture.hpp"
#include "host/vantle_socket_dirs.hpp"
#include "support/env_scope.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvex::host {
namespace {

namespace fs = std::filesystem;
using path_env::g_user_database_home;
using test_env::CurrentDir;
using test_env::EnvScope;
using test_env::write_file;

class SystemPathsTest : public path_env::PathEnvTest {};

// With no variable and no home there is nothing to derive a per-user directory from, so from_env
// fails while with_fallbacks fills in the fixed paths. The runtime directory needs no home, so
// resolve_runtime_dir still answers.
TEST_F(SystemPathsTest, FallsBackToTheFixedDirectoriesWithoutEnvironmentOrHome) {
  EXPECT_EQ(resolve_runtime_dir(), fs::path("/run/vellix"));
  const auto from_env = SystemPaths::from_env();
  ASSERT_FALSE(from_env);
  EXPECT_EQ(from_env.error().kind, SystemPathsError::Kind::Unresolved);
  EXPECT_EQ(SystemPaths::with_fallbacks(),
            (SystemPaths{"/run/vellix", "/var/lib/halvex", "/etc/halvex", "/var/cache/halvex",
                         "/var/lib/halvex/state"}));
  const auto resolved = resolved_socket_dir();
  EXPECT_EQ(resolved.socket_dir, fs::path("/run/vellix"));
  EXPECT_EQ(resolved.duration, std::chrono::seconds(5));
}

TEST_F(SystemPathsTest, ResolvesEachDirectoryFromItsSources) {
  using Env = std::vector<std::pair<const char*, std::string>>;
  // The state directory has several sources. XDG_STATE_HOME=/st gives /st/halvex, and HOME=/h
  // gives /h/.local/state/halvex. When HOME is unset or not UTF-8, it is the data directory plus
  // "state", as in /db/.local/share/halvex/state.
  const struct {
    const char* what;
    Env env;
    // Counts only when HOME is unset: the rows with HOME=/h and with an empty HOME also carry /db,
    // yet expect paths built on HOME.
    std::optional<fs::path> user_database_home;
    // An empty variable still counts as set. Joining an empty XDG_CONFIG_HOME with "halvex" leaves
    // the relative path "halvex".
    SystemPaths expected;
  } cases[] = {
      {"XDG_RUNTIME_DIR",
       {{"XDG_RUNTIME_DIR", "/r"}},
       std::nullopt,
       {"/r/vellix", "/var/lib/halvex", "/etc/halvex", "/var/cache/halvex",
        "/var/lib/halvex/state"}},
      {"HALVEX_SOCKET_DIR wins over XDG_RUNTIME_DIR",
       {{"HALVEX_SOCKET_DIR", "/s"}, {"XDG_RUNTIME_DIR", "/r"}},
       std::nullopt,
       {"/s", "/var/lib/halvex", "/etc/halvex", "/var/cache/halvex", "/var/lib/halvex/state"}},
      {"empty HALVEX_SOCKET_DIR",
       {{"HALVEX_SOCKET_DIR", ""}},
       std::nullopt,
       {"", "/var/lib/halvex", "/etc/halvex", "/var/cache/halvex", "/var/lib/halvex/state"}},
      {"HOME",
       {{"HOME", "/h"}},
       "/db",
       {"/run/vellix", "/h/.local/share/halvex", "/h/.config/halvex", "/h/.cache/halvex",
        "/h/.local/state/halvex"}},
      {"XDG variables, relative and empty ones included",
       {{"HOME", "/h"},
        {"XDG_DATA_HOME", "rel/data"},
        {"XDG_CONFIG_HOME", ""},
        {"XDG_CACHE_HOME", "/c"},
        {"XDG_STATE_HOME", "/st"}},
       std::nullopt,
       {"/run/vellix", "rel/data/halvex", "halvex", "/c/halvex", "/st/halvex"}},
      {"empty HOME",
       {{"HOME", ""}},
       "/db",
       {"/run/vellix", ".local/share/halvex", ".config/halvex", ".cache/halvex",
        ".local/state/halvex"}},
      {"home from the user database",
       {},
       "/db",
       {"/run/vellix", "/db/.local/share/halvex", "/db/.config/halvex", "/db/.cache/halvex",
        "/db/.local/share/halvex/state"}},
      {"HOME that is not UTF-8 is absent as text but still the home directory",
       {{"HOME", "/h\xff"}},
       "/db",
       {"/run/vellix", "/h\xff/.local/share/halvex", "/h\xff/.config/halvex",
        "/h\xff/.cache/halvex", "/h\xff/.local/share/halvex/state"}},
      {"XDG variables that are not UTF-8 count only when absolute",
       {{"XDG_DATA_HOME", "/d\xff"}, {"XDG_CONFIG_HOME", "c\xff"}},
       "/db",
       {"/run/vellix", "/d\xff/halvex", "/db/.config/halvex", "/db/.cache/halvex",
        "/d\xff/halvex/state"}},
  };
  for (const auto& c : cases) {
    // A scope for each row, because the row without variables expects HOME to be unset although
    // the row before it sets HOME.
    EnvScope env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    // Assigned on every pass, nullopt included, so that no row sees the home directory of an
    // earlier one.
    g_user_database_home = c.user_database_home;
    EXPECT_EQ(SystemPaths::with_fallbacks(), c.expected) << c.what;
  }
}

TEST_F(SystemPathsTest, FromEnvCreatesMissingDirectoriesAndLeavesExistingPathsAlone) {
  const fs::path root = tmp_.path();
  // Two missing levels and a trailing slash: parents must be created too, and the directory is
  // looked up below without the slash.
  env_.set("HALVEX_SOCKET_DIR", (root / "deep/run/").string());
  env_.set("XDG_DATA_HOME", (root / "data").string());
  env_.set("XDG_CONFIG_HOME", (root / "config").string());
  env_.set("HOME", (root / "home").string());
  // A regular file where the data directory goes is accepted as it is.
  write_file(root / "data/halvex", "not a directory");

  const auto paths = SystemPaths::from_env();
  ASSERT_TRUE(paths) << paths.error().path;
  EXPECT_TRUE(fs::is_regular_file(root / "data/halvex"));
  for (const auto& dir : {root / "deep/run", root / "config/halvex", root / "home/.cache/halvex",
                          root / "home/.local/state/halvex"}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  // The socket directory keeps others out whatever the umask.
  struct stat info {};
  ASSERT_EQ(::stat((root / "deep/run").c_str(), &info), 0);
  // Only the bits for others are tested. A mode of 0770 gives 0, while 0755, usual under a umask
  // of 022, would give 5.
  EXPECT_EQ(info.st_mode & 0007, 0u);
}

TEST_F(SystemPathsTest, FromEnvStopsAtTheFirstDirectoryItCannotCreate) {
  const fs::path root = tmp_.path();
  // A regular file as the parent makes creation fail even for root, which a write-protected
  // directory would not.
  write_file(root / "blocker", "");
  env_.set("HALVEX_SOCKET_DIR", (root / "run").string());
  env_.set("HOME", (root / "home").string());
  env_.set("XDG_CONFIG_HOME", (root / "blocker").string());

  const auto paths = SystemPaths::from_env();
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().kind, SystemPathsError::Kind::CreateFailed);
  // The error names the directory that could not be made, not the value of the variable it came
  // from.
  EXPECT_EQ(paths.error().path, (root / "blocker/halvex").string());
  EXPECT_TRUE(paths.error().error);
  // What was created before the failure stays; what comes after it was not attempted.
  EXPECT_TRUE(fs::is_directory(root / "run"));
  // The data directory is made before the configuration directory that fails, and the cache
  // directory after it.
  EXPECT_TRUE(fs::is_directory(root / "home/.local/share/halvex"));
  EXPECT_FALSE(fs::exists(root / "home/.cache"));
}

}  // namespace
}  // namespace halvex::host
