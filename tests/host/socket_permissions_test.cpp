// The socket permission rules: modes by path kind, the socket group's name and its id in a file
// of /etc/group's format.

#include "host/socket_permissions.hpp"

#include "support/env_scope.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::host {
namespace {

namespace fs = std::filesystem;

using test_env::EnvScope;
using test_env::TempDir;
using test_env::write_file;

// lstat reads the entry itself, not a link's target, and the mask drops the file type bits but
// keeps setuid, setgid and sticky. If lstat fails, the test is marked failed and the zeroed struct
// gives 0.
mode_t link_mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class SocketPermissionsTest : public ::testing::Test {
 protected:
  // The group name comes from the environment, so a value inherited from the shell running the
  // tests would break the check of the default.
  SocketPermissionsTest() { env_.unset("VELLIX_SOCKET_GROUP"); }

  EnvScope env_;
  TempDir dir_;
};

// A regular file stands in for the socket: the kind passed in selects 0660 or 0770. Both entries
// start with other modes, so the result must come from the call.
TEST_F(SocketPermissionsTest, SetsModesByPathKind) {
  const auto file = dir_.path() / "file";
  write_file(file, "");
  ::chmod(file.c_str(), 0600);
  const auto dir = dir_.path() / "dir";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);

  ASSERT_TRUE(set_unix_permissions(UnixPathKind::Socket, file).has_value());
  ASSERT_TRUE(set_unix_permissions(UnixPathKind::Directory, dir).has_value());
  EXPECT_EQ(link_mode_of(file), 0660);
  EXPECT_EQ(link_mode_of(dir), 0770);

  const auto missing = set_unix_permissions(UnixPathKind::Socket, dir_.path() / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), boost::system::errc::no_such_file_or_directory);
  // The explicit length 2 keeps the NUL and the "x" in the path. Cut at the NUL, it would name the
  // existing directory, so an error here shows that the path is refused, not shortened.
  const auto nul =
      set_unix_permissions(UnixPathKind::Directory, fs::path(dir.string() + std::string("\0x", 2)));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "file name contained an unexpected NUL byte");
}

// There are three outcomes: usable, refused, or an error when the directory can't be made. Being
// readable by others (0755) doesn't matter, being writable by them (0777) does. The link is judged
// by the directory it points to.
TEST_F(SocketPermissionsTest, ClaimsAPrivateTmpDirOnlyWhenNobodyElseCanWriteToIt) {
  const auto open_dir = dir_.path() / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  const auto readable_dir = dir_.path() / "readable";
  fs::create_directory(readable_dir);
  ::chmod(readable_dir.c_str(), 0755);
  const auto file = dir_.path() / "file";
  write_file(file, "");
  fs::create_directory_symlink(readable_dir, dir_.path() / "link");

  struct Case {
    const char* name;
    std::optional<TmpDirClaim> claim;  // none: the creation fails
  };
  // "file" exists but is no directory, so it is refused; "file/sub" can't be created beneath a
  // regular file, so there is no claim at all.
  for (const Case& c :
       {Case{"missing/nested", TmpDirClaim::Usable}, Case{"readable", TmpDirClaim::Usable},
        Case{"link", TmpDirClaim::Usable}, Case{"open", TmpDirClaim::Refused},
        Case{"file", TmpDirClaim::Refused}, Case{"file/sub", std::nullopt}}) {
    const auto claim = claim_private_tmp_dir(dir_.path() / c.name);
    // This must stop the test on a mismatch, because the claim is dereferenced below.
    ASSERT_EQ(claim.has_value(), c.claim.has_value()) << c.name;
    if (c.claim) {
      EXPECT_EQ(*claim, *c.claim) << c.name;
    }
  }
  EXPECT_EQ(link_mode_of(dir_.path() / "missing/nested"), 0700);
  EXPECT_EQ(link_mode_of(open_dir), 0777);  // a refused directory is left as it is
}

TEST_F(SocketPermissionsTest, SocketGroupNameDefaultsToVellix) {
  EXPECT_EQ(socket_group_name(), "vellix");
  // A variable set to empty is kept as an empty name; only an unset one gives the default.
  env_.set("VELLIX_SOCKET_GROUP", "");
  EXPECT_EQ(socket_group_name(), "");
  env_.set("VELLIX_SOCKET_GROUP", "composition");
  EXPECT_EQ(socket_group_name(), "composition");
}

TEST(GroupFile, FindsTheIdOnTheFirstLineNamingTheGroup) {
  struct Case {
    std::string content;
    std::optional<std::uint32_t> id;
  };
  // A line with too few fields is passed over, so "vellix:x" leads on to 77. A matching line with
  // a bad id ends the search, so "abc" gives nothing despite the later 5. One byte that isn't
  // UTF-8 spoils the whole file, even with a good line after it.
  const std::vector<Case> cases = {
      {"root:x:0:\nvellix:x:1234:alice\n", 1234},
      {"vellix:x:1234:alice,bob", 1234},
      {"vellix:x:1234:\r\nother:x:1:\r\n", 1234},
      {"vellix:x:+42:\n", 42},
      {"vellix:x::\n", std::nullopt},
      {"vellix:x\nvellix:x:77:\n", 77},
      {"vellix:x:abc:\nvellix:x:5:\n", std::nullopt},
      {"vellixx:x:9:\nvel:x:8:\n", std::nullopt},
      {"bad\xff:x:1:\nvellix:x:3:\n", std::nullopt},
      {"", std::nullopt},
  };
  TempDir dir;
  const auto file = dir.path() / "group";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(file, c.content);
    EXPECT_EQ(find_group_id(file, "vellix"), c.id);
  }
  // A missing file gives the same empty result as a group that isn't listed.
  EXPECT_EQ(find_group_id(dir.path() / "absent", "vellix"), std::nullopt);
}

TEST(GroupFile, ParsesUnsigned32BitIds) {
  // 4294967295 is the largest 32-bit value; one more is rejected rather than wrapped to 0, the id
  // of root's group. A single plus and leading zeros are accepted, blanks and trailing letters are
  // not.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"0", 0u},          {"+7", 7u},  {"4294967295", 4294967295u},
      {"4294967296", {}}, {"", {}},    {"+", {}},
      {"-1", {}},         {"++1", {}}, {" 1", {}},
      {"12a", {}},        {"007", 7u},
  };
  for (const auto& [field, id] : cases) {
    EXPECT_EQ(parse_group_id(field), id) << '"' << field << '"';
  }
}

}  // namespace
}  // namespace halvex::host
