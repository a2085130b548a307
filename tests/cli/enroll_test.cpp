// The enroll mode's decisions before any call: whether to enroll, which device id, and where the
// Neural API or the security vantle is looked for.

#include "cli/modes/enroll.hpp"

#include "support/env_scope.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvex::cli {
namespace {

namespace fs = std::filesystem;
using test_env::write_file;

// Without force, an existing lineage seed settles the check before the family seed matters:
// {present, missing, false} yields AlreadyEnrolled, not FamilySeedNotFound. With force the lineage
// path is disregarded and the family seed alone decides.
TEST(Enroll, CheckEnrollmentLooksAtTheLineageSeedFirstThenTheFamilySeed) {
  test_env::TempDir dir;
  const fs::path present = dir.path() / "present";
  write_file(present, "x");
  const fs::path missing = dir.path() / "missing";
  const fs::path dangling = dir.path() / "dangling";
  // Creating the link succeeds although its target is absent. A check that looked at the link
  // itself instead of following it would take this path for a seed.
  fs::create_symlink(missing, dangling);

  // The empty optional stands for success, so that both outcomes of check_enrollment can be
  // compared with one expected column.
  constexpr std::optional<EnrollError> kGoOn;
  const struct {
    fs::path lineage;
    fs::path family;
    bool force;
    std::optional<EnrollError> expected;
  } cases[] = {
      {missing, present, false, kGoOn},
      {present, present, false, EnrollError::AlreadyEnrolled},
      // Enrolled already, but nothing to enroll from: the enrollment is still shown.
      {present, missing, false, EnrollError::AlreadyEnrolled},
      {present, present, true, kGoOn},
      {present, missing, true, EnrollError::FamilySeedNotFound},
      {missing, missing, false, EnrollError::FamilySeedNotFound},
      // A dangling link is nothing there.
      {dangling, present, false, kGoOn},
      {missing, dangling, false, EnrollError::FamilySeedNotFound},
  };
  for (const auto& c : cases) {
    const auto checked = check_enrollment(c.lineage, c.family, c.force);
    // error() is read on the failing branch alone. Wrapping it in an optional gives both branches
    // the same type.
    const std::optional<EnrollError> outcome =
        checked ? kGoOn : std::optional<EnrollError>(checked.error());
    EXPECT_EQ(outcome, c.expected) << c.lineage << " " << c.family << " force " << c.force;
  }
  EXPECT_EQ(enroll_error_message(EnrollError::AlreadyEnrolled),
            "Device already enrolled. Use --force to re-enroll");
  EXPECT_EQ(enroll_error_message(EnrollError::FamilySeedNotFound), "Family seed not found");
}

// Trimming goes beyond ASCII blanks, as the no-break space U+00A0 in the second row is dropped
// too. Blank text, an empty file, bytes that are not UTF-8 and an absent file all give nothing, so
// a caller cannot tell them apart.
TEST(Enroll, MachineIdIsTheTrimmedTextOrNothing) {
  test_env::TempDir dir;
  const struct {
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> expected;
  } cases[] = {
      {"0123abcd\n", "0123abcd"},
      {" \t0123abcd\u00a0\r\n", "0123abcd"},
      {"  \n", std::nullopt},
      {"", std::nullopt},
      {std::string("\xff\xfe", 2), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh name per row keeps files of earlier rows out of later ones. The last row writes
    // nothing, so its machine-id-5 really is absent.
    const fs::path file = dir.path() / ("machine-id-" + std::to_string(n++));
    if (c.content) write_file(file, *c.content);
    EXPECT_EQ(read_machine_id(file), c.expected) << file;
  }
}

// A given id keeps even its surrounding blanks, unlike the text of a machine-id file. An empty
// given id counts as none given.
TEST(Enroll, GivenDeviceIdIsTakenAsGivenAndOtherwiseOneIsFound) {
  EXPECT_EQ(resolve_device_id(std::string(" tower-1 ")), " tower-1 ");
  for (const std::optional<std::string>& given :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const std::string id = resolve_device_id(given);
    EXPECT_FALSE(id.empty());
    // The outcome depends on the host here, so the exact shape is checked just where no machine id
    // can be read. The id then has the 36 characters of a UUID in 8-4-4-4-12 form, and index 14 (8
    // + 1 + 4 + 1) holds the version digit, 4 for a random one.
    if (!read_machine_id()) {
      EXPECT_EQ(id.size(), 36u) << id;
      EXPECT_EQ(id[14], '4') << id;
    }
  }
}

// Fixture that cuts the socket search off from the host: it clears the variables that steer
// discovery, then points the two directory variables into a temporary directory. Tests add files
// with put() and read the result through search().
class SecuritySocketSearch : public ::testing::Test {
 protected:
  SecuritySocketSearch() {
    // A value inherited from the shell that runs the tests could otherwise decide the result
    // before any directory is looked at.
    for (const char* name :
         {"ENCRYPTION_PROVIDER_SOCKET", "FERROX_SOCKET", "HALVEX_STRICT_DISCOVERY",
          "HALVEX_SOCKET_DIR", "XDG_RUNTIME_DIR", "HALVEX_FAMILY_ID", "FAMILY_ID"}) {
      env_.unset(name);
    }
    fs::create_directories(socket_dir());
    fs::create_directories(vellix());
    env_.set("HALVEX_SOCKET_DIR", socket_dir().string());
    env_.set("XDG_RUNTIME_DIR", (dir_.path() / "xdg").string());
  }

  fs::path socket_dir() const { return dir_.path() / "sockets"; }
  fs::path vellix() const { return dir_.path() / "xdg" / "vellix"; }
  // The test's stand-in for /tmp/vellix.
  fs::path tmp_base() const { return dir_.path() / "tmp-vellix"; }
  // An empty file stands in for a socket. The search returns such paths, so it does not depend on
  // anything listening there.
  std::string put(const fs::path& path) const {
    write_file(path, "");
    return path.string();
  }
  std::optional<std::string> search() const { return discover_security_socket(tmp_base()); }

  test_env::EnvScope env_;
  test_env::TempDir dir_;
};

// A variable's value is returned as it stands: /given/ferrox.sock does not exist, and the tcp:
// form is no path at all. ENCRYPTION_PROVIDER_SOCKET wins when both are set.
TEST_F(SecuritySocketSearch, VariablesComeFirstAndStrictDiscoveryDropsTheProvidersOwn) {
  put(vellix() / "encryption.sock");
  env_.set("FERROX_SOCKET", "/given/ferrox.sock");
  EXPECT_EQ(search(), std::optional<std::string>("/given/ferrox.sock"));
  env_.set("ENCRYPTION_PROVIDER_SOCKET", "tcp:127.0.0.1:9001");
  EXPECT_EQ(search(), std::optional<std::string>("tcp:127.0.0.1:9001"));
  // FERROX_SOCKET is still set at this point. Getting the file from the vellix directory therefore
  // shows that strict discovery passes that variable over.
  env_.unset("ENCRYPTION_PROVIDER_SOCKET");
  env_.set("HALVEX_STRICT_DISCOVERY", "1");
  EXPECT_EQ(search(), std::optional<std::string>((vellix() / "encryption.sock").string()));
}

TEST_F(SecuritySocketSearch, DirectoriesAreSearchedInOrderAndNamesWithinEach) {
  // The family id shapes file names and the name of the tmp directory alike. The directory
  // outranks the name: ferrox-f1.sock in the socket directory beats encryption.sock in vellix.
  // Within vellix the plain name comes before the one with the family.
  env_.set("FAMILY_ID", "f1");
  // Each step adds a socket that the search prefers over every one added before.
  const std::vector<fs::path> by_rising_preference = {
      dir_.path() / "tmp-vellix-f1" / "ferrox-f1.sock",
      vellix() / "ferrox-f1.sock",
      vellix() / "ferrox.sock",
      vellix() / "encryption-f1.sock",
      vellix() / "encryption.sock",
      socket_dir() / "ferrox-f1.sock",
  };
  // The mode is set explicitly because the umask may leave a new directory open to others, and the
  // first socket in the list would then not be found.
  fs::create_directories(dir_.path() / "tmp-vellix-f1");
  ::chmod((dir_.path() / "tmp-vellix-f1").c_str(), 0700);
  EXPECT_EQ(search(), std::nullopt);
  for (const fs::path& socket : by_rising_preference) {
    const std::string path = put(socket);
    EXPECT_EQ(search(), std::optional<std::string>(path));
  }
}

TEST_F(SecuritySocketSearch, TmpDirectoryCountsOnlyWhenItIsPrivateToThisUser) {
  fs::create_directories(tmp_base());
  const std::string socket = put(tmp_base() / "ferrox.sock");
  ::chmod(tmp_base().c_str(), 0700);
  EXPECT_EQ(search(), std::optional<std::string>(socket));
  ::chmod(tmp_base().c_str(), 0777);
  EXPECT_EQ(search(), std::nullopt);

  // The family names the directory; an empty HALVEX_FAMILY_ID hides FAMILY_ID.
  ::chmod(tmp_base().c_str(), 0700);
  // With family f2 the search looks for tmp-vellix-f2, which does not exist, so the socket in
  // tmp-vellix is no longer found.
  env_.set("FAMILY_ID", "f2");
  EXPECT_EQ(search(), std::nullopt);
  env_.set("HALVEX_FAMILY_ID", "");
  EXPECT_EQ(search(), std::optional<std::string>(socket));
}

// No socket file exists in this test, so the search gets as far as the registry. A string under
// "encryption" is returned without the path having to exist; other value types, an array or broken
// JSON count as no entry rather than as an error.
TEST_F(SecuritySocketSearch, RegistryFileIsTheLastSource) {
  const struct {
    const char* registry;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"encryption": "/run/x/enc.sock", "other": 1})", "/run/x/enc.sock"},
      {R"({"encryption": 7})", std::nullopt},
      {R"({"encryption": {"path": "/a.sock"}})", std::nullopt},
      {R"(["encryption"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(vellix() / "socket-registry.json", c.registry);
    EXPECT_EQ(search(), c.expected) << c.registry;
  }
}

// The family's own name is tried first here, the reverse of the order in the vellix directory
// above. A family without a socket of its own, such as f2, falls back to the plain one, and so
// does an id containing a path separator.
TEST(Enroll, NeuralApiRouteTakesTheFamilysSocketBeforeThePlainOne) {
  test_env::EnvScope env;
  test_env::TempDir dir;
  env.set("HALVEX_SOCKET_DIR", dir.path().string());
  EXPECT_EQ(enrollment_neural_api_socket("f1"), std::nullopt);
  const std::string plain = (dir.path() / "neural-api.sock").string();
  write_file(plain, "");
  EXPECT_EQ(enrollment_neural_api_socket("f1"), std::optional<std::string>(plain));
  const std::string family = (dir.path() / "neural-api-f1.sock").string();
  write_file(family, "");
  EXPECT_EQ(enrollment_neural_api_socket("f1"), std::optional<std::string>(family));
  EXPECT_EQ(enrollment_neural_api_socket("f2"), std::optional<std::string>(plain));
  EXPECT_EQ(enrollment_neural_api_socket("../f1"), std::optional<std::string>(plain));
}

}  // namespace
}  // namespace halvex::cli
