#include "host/vantle_socket_dirs.hpp"

#include "base/log_targets.hpp"
#include "host/neural_api_socket.hpp"
#include "host/path_env_fixture.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::host {
namespace {

namespace fs = std::filesystem;
using test_env::EnvScope;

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

class VantleSocketDirsTest : public path_env::PathEnvTest {};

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

TEST(VantleOfSocketFile, PassesOverTheGatesOwnSocketsByName) {
  for (const char* name : {"neural-api-fam.sock", "neural-api-fam.tarpc.sock", "neural-api.sock",
                           "halvex-neural.sock", "halvex-api-fam.sock", "halvex-api-.sock"}) {
    EXPECT_TRUE(is_own_socket(name)) << name;
    EXPECT_EQ(vantle_of_socket_file(name), std::nullopt) << name;
  }
  for (const char* name : {"ferrox-fam.sock", "halvex-apix.sock", "api-fam.sock", "halvex-api",
                           "halvex-api-fam.pid"}) {
    EXPECT_FALSE(is_own_socket(name)) << name;
  }
}

// The socket rule of every scan: a socket directory's entry counts as a vantle's only when it is
// none of the server's own sockets and belongs to this user.
TEST_F(VantleSocketDirsTest, MayBeVantleSocketRefusesOwnAndForeignSockets) {
  const fs::path dir = tmp_.path();
  const auto touch = [&](const std::string& name) {
    const fs::path path = dir / name;
    std::ofstream(path).put('x');
    return path;
  };
  const fs::path served = touch("gate-fam.sock");
  // What a gate serves under a name of its own is known by the files it bound.
  std::optional<OwnSocketClaim> claims[] = {OwnSocketClaim(served),
                                            OwnSocketClaim(touch("gate-fam.tarpc.sock"))};
  struct Case {
    std::string name;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"ferrox-fam.sock", true},
      {"neural-api-fam.sock", false},
      {"neural-api-fam.tarpc.sock", false},
      {"halvex-neural.sock", false},
      {"halvex-api-fam.sock", false},
      {"gate-fam.sock", false},
      {"gate-fam.tarpc.sock", false},
      {"lyrion-fam.tarpc.sock", true},
  };
  for (const auto& [name, counts] : cases) {
    const fs::path path = name.starts_with("gate-fam.") ? dir / name : touch(name);
    EXPECT_EQ(may_be_vantle_socket(path), counts) << name;
  }
  for (const auto& [name, counts] : cases) {
    EXPECT_EQ(is_own_socket(dir / name), !counts) << name;
  }
  // A path spelt differently, a link to the served socket and a directory reached through a
  // link still lead to it.
  const fs::path linked_dir = dir / "linked";
  fs::create_directory_symlink(dir, linked_dir);
  fs::create_symlink(served, dir / "alias-fam.sock");
  fs::create_hard_link(served, dir / "hard-fam.sock");
  for (const fs::path& path :
       {dir / "." / "gate-fam.sock", dir / "alias-fam.sock", dir / "hard-fam.sock",
        linked_dir / "gate-fam.sock", linked_dir / "gate-fam.tarpc.sock"}) {
    EXPECT_TRUE(is_own_socket(path)) << path;
    EXPECT_FALSE(may_be_vantle_socket(path)) << path;
  }
  // Once its listener has gone, only the name forms are known.
  for (auto& claim : claims) claim.reset();
  EXPECT_TRUE(may_be_vantle_socket(served));
  EXPECT_TRUE(may_be_vantle_socket(dir / "alias-fam.sock"));

  EXPECT_FALSE(may_be_vantle_socket(dir / "missing-fam.sock"));
  const fs::path link = dir / "link-fam.sock";
  fs::create_symlink(dir / "ferrox-fam.sock", link);
  EXPECT_TRUE(may_be_vantle_socket(link));
  const fs::path dangling = dir / "dangling-fam.sock";
  fs::create_symlink(dir / "nowhere", dangling);
  EXPECT_FALSE(may_be_vantle_socket(dangling));

  if (::geteuid() != 0) GTEST_SKIP() << "a foreign socket needs root to be made";
  const fs::path foreign = touch("stranger-fam.sock");
  ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(may_be_vantle_socket(foreign));
  EXPECT_FALSE(owned_by_this_user(foreign));
  const fs::path to_foreign = dir / "to-foreign-fam.sock";
  fs::create_symlink(foreign, to_foreign);
  EXPECT_FALSE(may_be_vantle_socket(to_foreign));
}

// One pass meets a socket under every name a layout of links gives it: the first name counts, the
// others are the same file. A link that leads nowhere is no file met before, each time.
TEST_F(VantleSocketDirsTest, ASocketScanCountsEachFileOnceUnderTheFirstNameItMeets) {
  const fs::path real = tmp_.path() / "real";
  fs::create_directories(real);
  std::ofstream(real / "ferrox-f.sock").put('x');
  std::ofstream(real / "lyrion-f.sock").put('x');
  fs::create_directory_symlink(real, tmp_.path() / "named");
  fs::create_hard_link(real / "ferrox-f.sock", real / "ferrox-again-f.sock");
  fs::create_symlink(real / "lyrion-f.sock", real / "lyrion-link-f.sock");
  fs::create_symlink(real / "gone.sock", real / "dangling-f.sock");
  struct Case {
    fs::path path;
    bool first;
  };
  const std::vector<Case> cases = {
      {real / "ferrox-f.sock", true},        {tmp_.path() / "named" / "ferrox-f.sock", false},
      {real / "ferrox-again-f.sock", false}, {tmp_.path() / "named" / "lyrion-link-f.sock", true},
      {real / "lyrion-f.sock", false},       {real / "dangling-f.sock", true},
      {real / "dangling-f.sock", true},
  };
  SocketScan scan;
  for (const Case& c : cases) EXPECT_EQ(scan.first_sight(c.path), c.first) << c.path;
  // A new pass has met nothing yet.
  EXPECT_TRUE(SocketScan().first_sight(real / "ferrox-again-f.sock"));
}

// What a pass makes of each entry: a link whose last target has a gate's socket name is the
// gate's, and so is another name of a file the pass noted as a gate's socket; another user's
// file is a stranger, named with its owner, once whatever names lead to it.
TEST_F(VantleSocketDirsTest, ASocketScanTellsTheGatesSocketsAndStrangersApart) {
  using Kind = SocketEntryVerdict::Kind;
  const fs::path dir = tmp_.path();
  std::ofstream(dir / "neural-api-f.sock").put('x');
  std::ofstream(dir / "ferrox-f.sock").put('x');
  fs::create_symlink(dir / "neural-api-f.sock", dir / "alias-f.sock");
  fs::create_symlink(dir / "alias-f.sock", dir / "again-f.sock");
  fs::create_hard_link(dir / "neural-api-f.sock", dir / "hard-f.sock");
  fs::create_symlink(dir / "gone", dir / "dangling-f.sock");
  EXPECT_FALSE(may_be_vantle_socket(dir / "alias-f.sock"));
  SocketScan scan;
  scan.note_gate_sockets_in(dir);
  for (const auto& [name, kind] :
       std::vector<std::pair<std::string, Kind>>{{"neural-api-f.sock", Kind::kOwn},
                                                 {"alias-f.sock", Kind::kOwn},
                                                 {"again-f.sock", Kind::kOwn},
                                                 {"hard-f.sock", Kind::kOwn},
                                                 {"dangling-f.sock", Kind::kDangling},
                                                 {"ferrox-f.sock", Kind::kVantle},
                                                 {"ferrox-f.sock", Kind::kPassed},
                                                 {"missing-f.sock", Kind::kPassed}}) {
    EXPECT_EQ(scan.judge(dir / name).kind, kind) << name;
  }
  // Without the note, only the names say it: a hard link does not.
  EXPECT_EQ(SocketScan().judge(dir / "hard-f.sock").kind, Kind::kVantle);

  if (::geteuid() != 0) GTEST_SKIP() << "a foreign file needs root to be made";
  std::ofstream(dir / "stranger-f.sock").put('x');
  ASSERT_EQ(::lchown((dir / "stranger-f.sock").c_str(), 65534, 65534), 0);
  fs::create_symlink(dir / "stranger-f.sock", dir / "to-stranger-f.sock");
  SocketScan strangers;
  const SocketEntryVerdict first = strangers.judge(dir / "to-stranger-f.sock");
  EXPECT_EQ(first.kind, Kind::kStranger);
  EXPECT_EQ(first.owner, 65534u);
  EXPECT_EQ(strangers.judge(dir / "stranger-f.sock").kind, Kind::kPassed);
  EXPECT_EQ(stranger_socket_warning(dir / "stranger-f.sock", 65534),
            "Skipping socket " + (dir / "stranger-f.sock").string() +
                ": it belongs to uid 65534, not this user");

  // A scan that asks may_be_vantle says it, once for the file, under the first name it met; the
  // verdict alone says nothing.
  test_logs::LogCapture logs(std::string(base::log_targets::kHostListenerOwner));
  EXPECT_EQ(SocketScan().judge(dir / "stranger-f.sock").kind, Kind::kStranger);
  EXPECT_TRUE(logs.messages().empty());
  SocketScan scan_warns;
  EXPECT_FALSE(scan_warns.may_be_vantle(dir / "to-stranger-f.sock"));
  EXPECT_FALSE(scan_warns.may_be_vantle(dir / "stranger-f.sock"));
  EXPECT_FALSE(scan_warns.may_be_vantle(dir / "to-stranger-f.sock"));
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{stranger_socket_warning(dir / "to-stranger-f.sock", 65534)});
}

TEST_F(VantleSocketDirsTest, SocketDirCandidatesListsExistingDirectoriesInOrderOfPreference) {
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

TEST_F(VantleSocketDirsTest, SocketDirCandidatesListsTheRuntimeDirectoryOnce) {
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

TEST_F(VantleSocketDirsTest, EmptyHalvexFamilyIdHidesFamilyIdDirectory) {
  use_private_system_dirs();
  TmpFallbackDir family;
  env_.set("HALVEX_FAMILY_ID", "");
  env_.set("FAMILY_ID", family.suffix());
  const auto dirs = socket_dir_candidates();
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), family.path()), 0);
}

TEST_F(VantleSocketDirsTest, SkipsTmpFallbackDirectoriesOthersCanWriteTo) {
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

TEST_F(VantleSocketDirsTest, SocketDirCandidatesFallsBackWhenNothingElseExists) {
  // The test's own stand-in for /tmp/vellix, so that what the machine has there does not count.
  const fs::path tmp_base = tmp_.path() / "vellix";
  env_.set("USER", "nobody-" + tmp_.path().filename().string());
  // No home directory: from_env fails and only the last resort is left.
  EXPECT_EQ(socket_dir_candidates(tmp_base), std::vector<fs::path>{tmp_base});

  const fs::path runtime = use_private_system_dirs();
  EXPECT_EQ(socket_dir_candidates(tmp_base), std::vector<fs::path>{runtime});
}

TEST_F(VantleSocketDirsTest, SocketDirsFromParamsTakesOnlyAStringSocketDir) {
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

TEST_F(VantleSocketDirsTest, SocketPathInAppendsTheSocketSuffix) {
  EXPECT_EQ(socket_path_in("/run/vellix", "neural-api-f1"),
            fs::path("/run/vellix/neural-api-f1.sock"));
  EXPECT_EQ(socket_path_in("", "ferrox"), fs::path("ferrox.sock"));
}

}  // namespace
}  // namespace halvex::host
