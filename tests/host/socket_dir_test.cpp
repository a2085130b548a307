// The family's socket directory, whoever creates it: mode 0770 and the socket group whatever the
// umask and however its path is typed; a directory already there keeps its own.

#include "host/atomic_client_socket.hpp"
#include "host/path_env_fixture.hpp"
#include "host/socket_permissions.hpp"
#include "host/system_paths.hpp"
#include "host/vantle_socket.hpp"

#include "support/env_scope.hpp"
#include "support/socket_group.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

namespace halvex::host {
namespace {

namespace fs = std::filesystem;
using test_env::write_file;

struct stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

class SocketDirTest : public path_env::PathEnvTest {
 protected:
  SocketDirTest() {
    env_.unset("VELLIX_SOCKET_GROUP");
    use_private_system_dirs();
  }
};

TEST_F(SocketDirTest, EveryCreatorGivesANewDirectoryTheModeAndGroupWhateverTheUmask) {
  const auto group = test_support::group_to_apply();
  if (group) env_.set("VELLIX_SOCKET_GROUP", group->name);
  // Each creator makes the directory it is given (typed as it is given).
  const struct {
    const char* name;
    std::function<void(const std::string&)> create;
  } creators[] = {
      {"from_env",
       [&](const std::string& dir) {
         env_.set("HALVEX_SOCKET_DIR", dir);
         ASSERT_TRUE(SystemPaths::from_env());
       }},
      {"atomic client",
       [&](const std::string& dir) {
         env_.set("HALVEX_SOCKET_DIR", dir);
         atomic_client_socket_path("ferrox", "f1");
       }},
      {"nucleation in the socket dir",
       [&](const std::string& dir) {
         env_.set("HALVEX_SOCKET_DIR", dir);
         SocketNucleation nucleation;
         assign_socket_in_runtime_dir(nucleation, "ferrox", "f1");
       }},
      {"create_socket_dir", [&](const std::string& dir) { EXPECT_FALSE(create_socket_dir(dir)); }},
  };
  int made = 0;
  for (const auto& creator : creators) {
    for (const mode_t mask : {0000, 0022, 0027, 0077}) {
      for (const char* typed : {"", "/", "/.", "//"}) {
        const fs::path dir = tmp_.path() / "made" / std::to_string(++made) / "run";
        {
          test_support::UmaskScope umask(mask);
          creator.create(dir.string() + typed);
        }
        const std::string label = fmt::format("{} under umask {:04o}, typed {}{}", creator.name,
                                              mask, dir.string(), typed);
        ASSERT_TRUE(fs::is_directory(dir)) << label;
        const struct stat info = stat_of(dir);
        EXPECT_EQ(info.st_mode & 07777, 0770u) << label;
        if (group) {
          EXPECT_EQ(info.st_gid, group->id) << label;
        }
      }
    }
  }
  // The nucleation of a runtime directory's "vellix" too.
  {
    test_support::UmaskScope umask(0077);
    SocketNucleation nucleation;
    nucleation.assign("lyrion", "f1", tmp_.path() / "xdg");
  }
  EXPECT_EQ(stat_of(tmp_.path() / "xdg" / "vellix").st_mode & 07777, 0770u);
}

TEST_F(SocketDirTest, AnExistingPathIsLeftAsItIs) {
  const fs::path open = tmp_.path() / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  EXPECT_FALSE(create_socket_dir(open));
  EXPECT_EQ(stat_of(open).st_mode & 07777, 0755u);

  // A file where the directory goes: nothing is made, and the caller hears why.
  write_file(tmp_.path() / "file", "");
  EXPECT_EQ(create_socket_dir(tmp_.path() / "file"), std::errc::not_a_directory);
  EXPECT_EQ(create_socket_dir(tmp_.path() / "file" / "run"), std::errc::not_a_directory);
  EXPECT_TRUE(fs::is_regular_file(tmp_.path() / "file"));
}

}  // namespace
}  // namespace halvex::host
