// Socket nucleation: remembered assignments, the family-scoped file names, the directory it
// prepares (and the one it leaves alone), and where each runtime-directory setting puts sockets.

#include "host/vantle_socket.hpp"

#include "base/debug_form.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace halvex::host {
namespace {

namespace fs = std::filesystem;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

// Has to equal the name of the logger the nucleation writes to, or the log expectations below find
// nothing.
constexpr const char* kLog = "halvex_atomic_deploy::nucleation";

// Keeps the set-ID and sticky bits too, so a stray one fails an exact comparison. A missing path
// has unknown permissions and gives 07777, which matches neither 0770 nor 0700.
fs::perms permissions_of(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::mask;
}

// Both settings are removed before a test body runs, so the machine's own environment cannot
// decide a path. GoogleTest builds a new fixture per test, so nucleation_ starts without
// assignments.
class Nucleation : public ::testing::Test {
 protected:
  Nucleation() {
    env_.unset("HALVEX_SOCKET_DIR");
    env_.unset("XDG_RUNTIME_DIR");
  }

  test_env::EnvScope env_;
  test_support::TempDir dir_;
  test_logs::LogCapture logs_{kLog};
  SocketNucleation nucleation_;
};

// Neither run nor run/vellix exists beforehand, so assign has to create both levels. The mode must
// not depend on the umask: a plain mkdir asking for 0770 under umask 022 would yield 0750.
TEST_F(Nucleation, CreatesTheMissingDirectoryForTheSocketGroupAndLogsTheAssignment) {
  const fs::path vellix = dir_.path() / "run" / "vellix";

  const fs::path path = nucleation_.assign("ferrox", "a", dir_.path() / "run");

  EXPECT_EQ(path, vellix / "ferrox-a.sock");
  EXPECT_TRUE(fs::is_directory(vellix));
  EXPECT_EQ(permissions_of(vellix), fs::perms(0770));
  EXPECT_FALSE(fs::exists(path)) << "only the path is decided, no file is made";
  EXPECT_TRUE(
      logs_.has(info, "📍 Socket assigned: ferrox-a → " + base::debug_quoted(path.native())));
}

// 0700 differs from the 0770 given to a new directory, so a mode change on an existing one would
// show here.
TEST_F(Nucleation, AnExistingDirectoryKeepsItsMode) {
  const fs::path vellix = dir_.path() / "vellix";
  fs::create_directory(vellix);
  fs::permissions(vellix, fs::perms(0700));

  nucleation_.assign("ferrox", "a", dir_.path());

  EXPECT_EQ(permissions_of(vellix), fs::perms(0700));
}

// The lookup goes by vantle and family, so the different third argument of the repeated call has
// no effect, and the stored path comes back although its directory is gone.
TEST_F(Nucleation, SameVantleAndFamilyTwiceGivesTheRememberedPathWithoutTouchingTheDisk) {
  const fs::path first = nucleation_.assign("ferrox", "a", dir_.path());
  fs::remove_all(dir_.path() / "vellix");
  // Drops the info line of the first assignment, which would otherwise spoil the zero count below.
  logs_.clear();

  const fs::path again = nucleation_.assign("ferrox", "a", dir_.path() / "elsewhere");

  EXPECT_EQ(again, first);
  EXPECT_FALSE(fs::exists(dir_.path() / "vellix"));
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));
  EXPECT_TRUE(logs_.has(
      debug, "Socket already assigned for ferrox-a: " + base::debug_quoted(first.native())));
  EXPECT_EQ(logs_.count(info, "📍 Socket assigned"), 0u);
}

// What a vantle's record held goes with it; what the owner remembered for itself stays.
TEST_F(Nucleation, ForgettingDropsAVantlesAssignmentButNotARememberedOne) {
  SocketNucleation nucleation;
  const fs::path assigned = nucleation.assign("ferrox", "f1", dir_.path());
  nucleation.remember("neural-api", "f1", "/own/n.sock");
  nucleation.forget("ferrox", "f1");
  nucleation.forget("neural-api", "f1");
  EXPECT_FALSE(nucleation.assignments.contains("ferrox-f1")) << assigned;
  // Asking through assign shows that the entry survived: a forgotten one would get a fresh path
  // under dir_.
  EXPECT_EQ(nucleation.assign("neural-api", "f1", dir_.path()), fs::path("/own/n.sock"));
}

TEST_F(Nucleation, EachFamilyGetsItsOwnSocketInTheSameDirectory) {
  const fs::path a = nucleation_.assign("ferrox", "a", dir_.path());
  const fs::path b = nucleation_.assign("ferrox", "b", dir_.path());

  EXPECT_EQ(a, dir_.path() / "vellix" / "ferrox-a.sock");
  EXPECT_EQ(b, dir_.path() / "vellix" / "ferrox-b.sock");
  EXPECT_EQ(nucleation_.assignments.size(), 2u);
  EXPECT_EQ(nucleation_.assignments.at("ferrox-b"), b);
}

// A regular file as the parent makes creation fail even for root, which missing permissions would
// not. The path is recorded in assignments all the same.
TEST_F(Nucleation, ADirectoryThatCannotBeMadeIsWarnedAboutAndThePathStillReturned) {
  const fs::path blocker = dir_.path() / "file";
  test_env::write_file(blocker, "not a directory");

  const fs::path path = nucleation_.assign("ferrox", "a", blocker);

  EXPECT_EQ(path, blocker / "vellix" / "ferrox-a.sock");
  EXPECT_EQ(logs_.count(warn, "Failed to create runtime dir: "), 1u);
  EXPECT_EQ(nucleation_.assignments.at("ferrox-a"), path);
}

// A slash in the name adds path levels. sub/ferrox stays below run/vellix and gets its directory;
// ../../escape/ferrox climbs from run/vellix to the test directory, so escape is not created and a
// warning is logged.
TEST_F(Nucleation, NamesMakeDirectoriesOnlyInsideTheSocketDirectory) {
  const fs::path runtime = dir_.path() / "run";

  const fs::path inside = nucleation_.assign("sub/ferrox", "a", runtime);
  const fs::path outside = nucleation_.assign("../../escape/ferrox", "a", runtime);

  EXPECT_EQ(inside, runtime / "vellix" / "sub" / "ferrox-a.sock");
  EXPECT_TRUE(fs::is_directory(runtime / "vellix" / "sub"));
  // Path equality does not resolve dots, so this pins that the path is returned unnormalised.
  EXPECT_EQ(outside, runtime / "vellix" / "../../escape/ferrox-a.sock");
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
  EXPECT_EQ(logs_.count(warn, "Failed to create socket dir "), 1u);
}

TEST_F(Nucleation, WithoutARuntimeDirectoryTheSocketLiesInRunVellix) {
  // Creating /run/vellix is not a test's business; the call is harmless only when it cannot or
  // need not create it.
  if (::geteuid() == 0 && !fs::exists("/run/vellix")) {
    GTEST_SKIP() << "would create /run/vellix";
  }
  EXPECT_EQ(assign_socket_in_runtime_dir(nucleation_, "ferrox", "a"),
            fs::path("/run/vellix/ferrox-a.sock"));
}

// nullopt stands for a variable that is not set, an empty string for one set to nothing; the last
// case depends on the difference.
struct RuntimeDirCase {
  const char* name;
  std::optional<std::string> socket_dir;  // HALVEX_SOCKET_DIR, relative to the test directory
  std::optional<std::string> xdg;         // XDG_RUNTIME_DIR, relative to the test directory
  std::string expected;                   // relative to the test directory
};

// Test names carry the case; the parameter prints as its name too.
void PrintTo(const RuntimeDirCase& c, std::ostream* os) { *os << c.name; }

// Nucleation already derives from Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class RuntimeDirectory : public Nucleation, public ::testing::WithParamInterface<RuntimeDirCase> {};

TEST_P(RuntimeDirectory, DecidesWhereTheSocketLies) {
  const auto& c = GetParam();
  // Relative settings are taken relative to the working directory: make that the test's own.
  test_env::CurrentDir cwd(dir_.path());
  env_.put("HALVEX_SOCKET_DIR", c.socket_dir);
  env_.put("XDG_RUNTIME_DIR", c.xdg);

  const fs::path path = assign_socket_in_runtime_dir(nucleation_, "ferrox", "a");

  EXPECT_EQ(path, fs::path(c.expected));
  EXPECT_TRUE(fs::is_directory(dir_.path() / fs::path(c.expected).parent_path()));
}

// HALVEX_SOCKET_DIR is used as it is, while XDG_RUNTIME_DIR gets vellix appended. An empty
// XDG_RUNTIME_DIR counts as set and gives the relative vellix/ferrox-a.sock, not the /run/vellix
// fallback.
INSTANTIATE_TEST_SUITE_P(Settings, RuntimeDirectory,
                         ::testing::Values(RuntimeDirCase{"SocketDirWins", "sockets", "xdg",
                                                          "sockets/ferrox-a.sock"},
                                           RuntimeDirCase{"XdgRuntimeDir", std::nullopt, "xdg",
                                                          "xdg/vellix/ferrox-a.sock"},
                                           RuntimeDirCase{"EmptyXdgIsRelative", std::nullopt, "",
                                                          "vellix/ferrox-a.sock"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace halvex::host
