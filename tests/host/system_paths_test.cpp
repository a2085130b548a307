#include "host/system_paths.hpp"

#include "types/env_scope.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvex::host {
namespace {

namespace fs = std::filesystem;
using test_env::CurrentDir;
using test_env::EnvScope;
using test_env::TempDir;
using test_env::write_file;

// Every variable the system paths read, so that each test starts from none of them.
constexpr const char* kVariables[] = {"HALVEX_SOCKET_DIR",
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

std::optional<fs::path> g_user_database_home;
std::optional<fs::path> fake_user_database() { return g_user_database_home; }

// A directory under /tmp named like a socket-directory fallback ("vellix-<random>"), removed
// afterwards. Its suffix stands in for a family id or user name.
class TmpFallbackDir {
 public:
  TmpFallbackDir() {
    std::string pattern = "/tmp/vellix-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TmpFallbackDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::string suffix() const {
    return path_.filename().string().substr(std::string("vellix-").size());
  }

 private:
  fs::path path_;
};

class SystemPathsTest : public ::testing::Test {
 protected:
  SystemPathsTest() {
    for (const char* name : kVariables) env_.unset(name);
    // A user the user database does not know, unless a test says otherwise.
    g_user_database_home.reset();
    previous_lookup_ = system_paths_testing::replace_home_lookup(&fake_user_database);
  }
  ~SystemPathsTest() override { system_paths_testing::replace_home_lookup(previous_lookup_); }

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

TEST(VantleOfSocketFile, NamesTheVantleOfAVantleSocketOnly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"ferrox-alpha.sock", "ferrox"},       {"lyrion.sock", "lyrion"},
      {"corlath-fam-2.sock", "corlath"},     {".sock", ""},
      {"notes.txt", std::nullopt},           {"x.SOCK", std::nullopt},
      {"neural-api-fam.sock", std::nullopt}, {"halvex-neural.sock", std::nullopt},
      {"\xff-bad.sock", std::nullopt},
  };
  for (const auto& [name, vantle] : cases) EXPECT_EQ(vantle_of_socket_file(name), vantle) << name;
}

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
  const struct {
    const char* what;
    Env env;
    std::optional<fs::path> user_database_home;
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
    EnvScope env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    g_user_database_home = c.user_database_home;
    EXPECT_EQ(SystemPaths::with_fallbacks(), c.expected) << c.what;
  }
}

TEST_F(SystemPathsTest, FromEnvCreatesMissingDirectoriesAndLeavesExistingPathsAlone) {
  const fs::path root = tmp_.path();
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
  EXPECT_EQ(info.st_mode & 0007, 0u);
}

TEST_F(SystemPathsTest, FromEnvStopsAtTheFirstDirectoryItCannotCreate) {
  const fs::path root = tmp_.path();
  write_file(root / "blocker", "");
  env_.set("HALVEX_SOCKET_DIR", (root / "run").string());
  env_.set("HOME", (root / "home").string());
  env_.set("XDG_CONFIG_HOME", (root / "blocker").string());

  const auto paths = SystemPaths::from_env();
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().kind, SystemPathsError::Kind::CreateFailed);
  EXPECT_EQ(paths.error().path, (root / "blocker/halvex").string());
  EXPECT_TRUE(paths.error().error);
  // What was created before the failure stays; what comes after it was not attempted.
  EXPECT_TRUE(fs::is_directory(root / "run"));
  EXPECT_TRUE(fs::is_directory(root / "home/.local/share/halvex"));
  EXPECT_FALSE(fs::exists(root / "home/.cache"));
}

TEST_F(SystemPathsTest, SocketDirCandidatesListsExistingDirectoriesInOrderOfPreference) {
  const fs::path runtime = use_private_system_dirs();
  const fs::path xdg = tmp_.path() / "xdg";
  fs::create_directories(xdg / "vellix");
  fs::create_directories(xdg / "halvex");
  env_.set("XDG_RUNTIME_DIR", xdg.string());
  TmpFallbackDir family;
  TmpFallbackDir user;
  env_.set("HALVEX_FAMILY_ID", family.suffix());
  env_.set("FAMILY_ID", "ignored-" + family.suffix());
  env_.set("USER", user.suffix());

  const auto dirs = socket_dir_candidates();
  ASSERT_GE(dirs.size(), 5u);
  const std::vector<fs::path> head(dirs.begin(), dirs.begin() + 5);
  EXPECT_EQ(head, (std::vector<fs::path>{runtime, xdg / "vellix", xdg / "halvex", family.path(),
                                         user.path()}));
}

TEST_F(SystemPathsTest, SocketDirCandidatesListsTheRuntimeDirectoryOnce) {
  const fs::path runtime = use_private_system_dirs();
  for (const std::string& spelling : {runtime.string(), runtime.string() + "/",
                                      runtime.string() + "//", "/" + runtime.string()}) {
    EnvScope env;
    env.set("HALVEX_SOCKET_DIR", spelling);
    const auto dirs = socket_dir_candidates();
    ASSERT_FALSE(dirs.empty());
    EXPECT_EQ(dirs.front(), fs::path(spelling));
    EXPECT_EQ(std::count_if(dirs.begin(), dirs.end(),
                            [&](const fs::path& dir) {
                              std::error_code ignored;
                              return fs::equivalent(dir, runtime, ignored);
                            }),
              1)
        << spelling;
  }
}

TEST_F(SystemPathsTest, EmptyHalvexFamilyIdHidesFamilyIdDirectory) {
  use_private_system_dirs();
  TmpFallbackDir family;
  env_.set("HALVEX_FAMILY_ID", "");
  env_.set("FAMILY_ID", family.suffix());
  const auto dirs = socket_dir_candidates();
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), family.path()), 0);
}

TEST_F(SystemPathsTest, SkipsTmpFallbackDirectoriesOthersCanWriteTo) {
  use_private_system_dirs();
  TmpFallbackDir family;
  env_.set("HALVEX_FAMILY_ID", family.suffix());
  const struct {
    fs::perms mode;
    bool listed;
  } cases[] = {
      {fs::perms::owner_all, true},
      {fs::perms::owner_all | fs::perms::group_all, true},
      {fs::perms::all, false},
      {fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec, false},
  };
  for (const auto& c : cases) {
    fs::permissions(family.path(), c.mode);
    const auto dirs = socket_dir_candidates();
    EXPECT_EQ(std::count(dirs.begin(), dirs.end(), family.path()), c.listed ? 1 : 0)
        << static_cast<int>(c.mode);
  }
}

TEST_F(SystemPathsTest, SocketDirCandidatesFallsBackWhenNothingElseExists) {
  if (fs::exists("/tmp/vellix") || fs::exists("/tmp/vellix-default")) {
    GTEST_SKIP() << "this machine has shared socket directories under /tmp";
  }
  env_.set("USER", "nobody-" + tmp_.path().filename().string());
  // No home directory: from_env fails and only the last resort is left.
  EXPECT_EQ(socket_dir_candidates(), std::vector<fs::path>{"/tmp/vellix"});

  const fs::path runtime = use_private_system_dirs();
  EXPECT_EQ(socket_dir_candidates(), std::vector<fs::path>{runtime});
}

TEST_F(SystemPathsTest, SocketDirsFromParamsTakesOnlyAStringSocketDir) {
  use_private_system_dirs();
  const auto candidates = socket_dir_candidates();
  const struct {
    const char* what;
    std::optional<boost::json::value> params;
    std::vector<fs::path> expected;
  } cases[] = {
      {"string member", boost::json::object{{"socket_dir", "/no/such/dir"}}, {"/no/such/dir"}},
      {"number member", boost::json::object{{"socket_dir", 5}}, candidates},
      {"null member", boost::json::object{{"socket_dir", nullptr}}, candidates},
      {"other members only", boost::json::object{{"dir", "/x"}}, candidates},
      {"not an object", boost::json::value(boost::json::array{"/x"}), candidates},
      {"no parameters", std::nullopt, candidates},
  };
  for (const auto& c : cases) {
    const auto dirs = socket_dirs_from_params(c.params ? &*c.params : nullptr);
    ASSERT_TRUE(dirs) << c.what;
    EXPECT_EQ(*dirs, c.expected) << c.what;
  }
}

TEST_F(SystemPathsTest, NeuralApiSocketPathTakesTheFirstExistingCandidate) {
  const fs::path runtime = tmp_.path() / "run";
  env_.set("HALVEX_SOCKET_DIR", runtime.string());
  const std::string family = "f-" + tmp_.path().filename().string();
  const fs::path explicit_path = tmp_.path() / "explicit.sock";
  const fs::path from_env = tmp_.path() / "env.sock";
  const fs::path in_runtime = runtime / ("neural-api-" + family + ".sock");

  if (!fs::exists("/tmp/vellix/neural-api.sock")) {
    EXPECT_EQ(neural_api_socket_path(family, explicit_path), std::nullopt);
  }

  write_file(in_runtime, "");
  EXPECT_EQ(neural_api_socket_path(family, explicit_path), in_runtime);

  // A missing explicit path still lets the environment's socket through.
  env_.set("NEURAL_API_SOCKET", from_env.string());
  write_file(from_env, "");
  EXPECT_EQ(neural_api_socket_path(family, explicit_path), from_env);

  write_file(explicit_path, "");
  EXPECT_EQ(neural_api_socket_path(family, explicit_path), explicit_path);
}

TEST_F(SystemPathsTest, NeuralApiSocketPathKeepsTheFamilyIdInsideTheFileName) {
  const fs::path runtime = tmp_.path() / "run";
  env_.set("HALVEX_SOCKET_DIR", runtime.string());
  // "neural-api-" + "/../../outside" would lead out of the runtime directory.
  fs::create_directories(runtime / "neural-api-");
  write_file(tmp_.path() / "outside.sock", "");
  EXPECT_EQ(neural_api_socket_path("/../../outside", std::nullopt), std::nullopt);
}

TEST_F(SystemPathsTest, SocketPathInAppendsTheSocketSuffix) {
  EXPECT_EQ(socket_path_in("/run/vellix", "neural-api-f1"),
            fs::path("/run/vellix/neural-api-f1.sock"));
  EXPECT_EQ(socket_path_in("", "ferrox"), fs::path("ferrox.sock"));
}

}  // namespace
}  // namespace halvex::host
