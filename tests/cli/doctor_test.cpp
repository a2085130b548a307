/*
 * Tests the doctor diagnostics from single readers up to the complete mode. The check functions
 * yield a DoctorCheck of name, status and detail lines; DoctorReport collects them, keeps the
 * worst status and derives recommendations, and is then rendered as text lines or JSON. The first
 * tests call these pieces directly on made-up /proc trees, sockets and directories. The DoctorMode
 * fixture then joins them through a DoctorHost and environment variables, and collects the output
 * through a callback. Most texts are compared word for word, so a change of wording, order or
 * rounding shows up here.
 */
#include "cli/modes/doctor/doctor.hpp"
#include "cli/modes/doctor/checks_config.hpp"
#include "cli/modes/doctor/checks_system.hpp"
#include "cli/modes/doctor/checks_vantle.hpp"

#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::cli {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

using test_env::write_file;

// A socket file as a vantle leaves it: bound, then closed.
void make_socket_file(const fs::path& path) {
  // The assertions in this helper end only the helper, not the calling test, and they require it
  // to return void.
  fs::create_directories(path.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because the path needs a terminating zero. The copy below leaves it out and
  // relies on the zeroed address to supply it.
  ASSERT_LT(path.native().size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  // Binding creates the file and closing the descriptor does not remove it. Nothing ever listens
  // on it, so a check that tried to connect would be refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

// A /proc laid out under `root`: memory in kB, processors, load; /proc/mounts without a "/"
// line, so that no disk figures of the machine running the test creep in.
void write_proc(const fs::path& root, std::uint64_t total_kb, std::uint64_t available_kb) {
  // MemFree differs widely from MemAvailable, so a reader that picked the wrong line would be
  // noticed.
  write_file(root / "proc/meminfo",
             "MemTotal:       " + std::to_string(total_kb) +
                 " kB\nMemFree:  1 kB\nMemAvailable:   " + std::to_string(available_kb) + " kB\n");
  write_file(root / "proc/cpuinfo", "processor\t: 0\nmodel name\t: x\n\nprocessor\t: 1\n");
  // The first number is the load that gets reported; with two decimals 0.505 prints as 0.51.
  write_file(root / "proc/loadavg", "0.505 0.40 0.30 1/200 4242\n");
  write_file(root / "proc/mounts", "proc /proc proc rw 0 0\n");
}

// ---- shared rules -----------------------------------------------------------------------------

TEST(FileNameExtension, FollowsTheLastDotExceptALeadingOne) {
  struct Case {
    std::string name;
    std::optional<std::string> extension;
  };
  // A name whose only dot comes first has no extension, while "a." has an empty one, which is not
  // the same as none. In ".a.sock" the last dot is not the leading one, so it counts. Letter case
  // is kept as written.
  const std::vector<Case> cases = {
      {"a.toml", "toml"},      {"a.b.SOCK", "SOCK"}, {".sock", std::nullopt}, {"..", std::nullopt},
      {"plain", std::nullopt}, {"a.", ""},           {".a.sock", "sock"},
  };
  for (const auto& c : cases) {
    const auto got = file_name_extension(c.name);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.extension)
        << c.name;
  }
}

// ---- system resources ---------------------------------------------------------------------------

TEST(DoctorCheckSystem, ReadsTheHostFilesUnderTheRoot) {
  test_support::TempDir root;
  write_proc(root.path(), 16000000, 1234567);
  const DoctorCheck check = doctor_check_system(root.path());
  EXPECT_EQ(check.name, "System Resources");
  // 16000000 kB divided by 1048576 is 15.26, and 1234567 kB gives 1.18, hence 15.3 and 1.2. Used
  // is 14765433 of 16000000, or 92.3%, which is above 90 and makes the warning. There is no disk
  // line because the mounts file has no "/" entry.
  EXPECT_EQ(check.details,
            (Lines{"Memory: 15.3GB (1.2GB available, 92.3% used)", "CPUs: 2 cores", "Load: 0.51"}));
  EXPECT_EQ(check.status, CheckStatus::Warning);
}

// A total of zero has to give 0.0% used instead of a division by zero, so missing files alone do
// not raise the status.
TEST(DoctorCheckSystem, UnreadableHostFilesGiveZeroesAndNoWarning) {
  test_support::TempDir root;
  const DoctorCheck check = doctor_check_system(root.path());
  ASSERT_EQ(check.details.size(), 3u);
  EXPECT_EQ(check.details[0], "Memory: 0.0GB (0.0GB available, 0.0% used)");
  // Without /proc/cpuinfo the count is the processors this process may use: at least one.
  EXPECT_EQ(check.details[1].rfind("CPUs: ", 0), 0u);
  EXPECT_NE(check.details[1], "CPUs: 0 cores");
  EXPECT_EQ(check.details[2], "Load: 0.00");
  EXPECT_EQ(check.status, CheckStatus::Healthy);
}

// The figures depend on the machine, so only relations that hold everywhere are asserted.
TEST(DoctorReaders, ReadThisHost) {
  EXPECT_GT(doctor_total_memory(), 0u);
  EXPECT_LE(doctor_available_memory(), doctor_total_memory());
  EXPECT_GE(doctor_cpu_count(), 1u);
  // rfind with position 0 finds a match only at the start, which makes it a prefix test.
  EXPECT_EQ(doctor_check_system().details.front().rfind("Memory: ", 0), 0u);
}

TEST(DoctorReaders, ParseTheProcFilesAsTheKernelWritesThem) {
  test_support::TempDir root;
  // A malformed first MemTotal line is skipped; CRLF endings and a "+" sign are accepted.
  write_file(root.path() / "proc/meminfo",
             "MemTotal: lots kB\r\nMemTotal: +2048 kB\r\nMemAvailable: 1024 kB\r\n");
  // This file can be read but has no processor line, which gives one. That differs from an absent
  // file, where the processors available to the process are counted.
  write_file(root.path() / "proc/cpuinfo", "model name : x\nprocesso\n");
  write_file(root.path() / "proc/loadavg", "busy 1 1\n");
  // The files state kB and the readers return bytes, hence the factor 1024.
  EXPECT_EQ(doctor_total_memory(root.path()), 2048u * 1024);
  EXPECT_EQ(doctor_available_memory(root.path()), 1024u * 1024);
  EXPECT_EQ(doctor_cpu_count(root.path()), 1u) << "no processor line counts as one";
  EXPECT_EQ(doctor_load_average(root.path()), 0.0);
  EXPECT_FALSE(doctor_root_disk_space(root.path())) << "no /proc/mounts";

  // The mount point has to equal "/" as a whole; "/home" merely begins with it.
  write_file(root.path() / "proc/mounts", "/dev/sda1 /home ext4 rw 0 0\n");
  EXPECT_FALSE(doctor_root_disk_space(root.path())) << "no \"/\" mount point";
  write_file(root.path() / "proc/mounts", "/dev/sda1 /home ext4 rw 0 0\n/dev/sda2 / ext4 rw 0 0\n");
  // The mounts file holds no sizes, so these come from a real file system and only their relation
  // can be checked. The pair is total first, then available.
  const auto disk = doctor_root_disk_space(root.path());
  ASSERT_TRUE(disk);
  EXPECT_GT(disk->first, 0u);
  EXPECT_LE(disk->second, disk->first);
}

TEST(SystemResourcesCheck, WarnsOnlyAboveNinetyPercent) {
  struct Case {
    std::uint64_t mem_total, mem_available;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> disk;
    CheckStatus status;
  };
  // The limit itself still passes: 900 of 1000 used is 90.0% and healthy, 901 is 90.1% and a
  // warning. Disk follows the same rule, with 90 of 100 used healthy and 91 not. A zero total
  // counts as nothing used.
  const std::vector<Case> cases = {
      {1000, 100, std::nullopt, CheckStatus::Healthy},  // exactly 90.0
      {1000, 99, std::nullopt, CheckStatus::Warning},   // 90.1
      {1000, 500, std::pair<std::uint64_t, std::uint64_t>{100, 10}, CheckStatus::Healthy},
      {1000, 500, std::pair<std::uint64_t, std::uint64_t>{100, 9}, CheckStatus::Warning},
      {0, 0, std::nullopt, CheckStatus::Healthy},
  };
  for (const auto& c : cases) {
    SystemFigures figures;
    figures.total_memory = c.mem_total;
    figures.available_memory = c.mem_available;
    figures.disk = c.disk;
    EXPECT_EQ(system_resources_check(figures).status, c.status)
        << c.mem_total << "/" << c.mem_available;
  }
  SystemFigures figures;
  // The operand is widened before the shift, since 8 << 30 does not fit an int. With 2 of 8 GB
  // free, 6 are used, which is 75.0%; the disk has 25 of 100 free and comes to the same.
  figures.total_memory = std::uint64_t{8} << 30;
  figures.available_memory = std::uint64_t{2} << 30;
  figures.disk =
      std::pair<std::uint64_t, std::uint64_t>{std::uint64_t{100} << 30, std::uint64_t{25} << 30};
  figures.cpus = 1;
  figures.load = 1.234;
  EXPECT_EQ(system_resources_check(figures).details,
            (Lines{"Memory: 8.0GB (2.0GB available, 75.0% used)",
                   "Disk: 100.0GB (25.0GB available, 75.0% used)", "CPUs: 1 cores", "Load: 1.23"}));
}

// ---- configuration and graphs -------------------------------------------------------------------

TEST(DoctorCheckConfigFile, AnythingNamedConfigTomlIsFound) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "config.toml";
  DoctorCheck check = doctor_check_config_file_in(dir.path());
  EXPECT_EQ(check.details,
            (Lines{"Config file: " + path.string(), "Status: ⚠️  Not found (using defaults)"}));
  EXPECT_EQ(check.status, CheckStatus::Warning);

  // A directory satisfies the check too: it asks whether the path exists, not what kind of entry
  // it is.
  fs::create_directory(path);
  check = doctor_check_config_file_in(dir.path());
  EXPECT_EQ(check.details[1], "Status: ✅ Found");
  EXPECT_EQ(check.status, CheckStatus::Healthy);
}

TEST(DoctorCheckConfigFile, LooksInTheConfigurationDirectoryOfTheEnvironment) {
  test_support::TempDir dir;
  test_env::EnvScope env;
  env.set("XDG_CONFIG_HOME", dir.path().string());
  // The application's own subdirectory is looked up below XDG_CONFIG_HOME, and an empty file is
  // enough to be found.
  write_file(dir.path() / "halvex/config.toml", "");
  const DoctorCheck check = doctor_check_config_file();
  EXPECT_EQ(check.details[0], "Config file: " + (dir.path() / "halvex/config.toml").string());
  EXPECT_EQ(check.status, CheckStatus::Healthy);
}

TEST(DoctorCheckGraphsDir, CountsLowerCaseTomlEntriesOfAnyType) {
  test_support::TempDir work;
  const std::string path = (work.path() / "graphs").string();

  auto check = doctor_check_graphs_dir(work.path());
  // A missing directory is a successful result carrying a warning. The error side of the result is
  // for a directory that exists but cannot be listed, as tested further down.
  ASSERT_TRUE(check);
  EXPECT_EQ(check->details, (Lines{"Path: " + path, "Status: ⚠️  Directory not found"}));
  EXPECT_EQ(check->status, CheckStatus::Warning);

  // Upper-case TOML is not counted, unlike the socket listing, which accepts its extension in any
  // case.
  write_file(work.path() / "graphs/a.TOML", "");
  write_file(work.path() / "graphs/b.json", "");
  check = doctor_check_graphs_dir(work.path());
  ASSERT_TRUE(check);
  EXPECT_EQ(check->details,
            (Lines{"Path: " + path, "Graphs found: 0", "Warning: No graph files found"}));
  EXPECT_EQ(check->status, CheckStatus::Warning);

  // Only the name matters, so a directory called c.toml raises the count to 1 and makes the check
  // healthy.
  fs::create_directory(work.path() / "graphs/c.toml");
  check = doctor_check_graphs_dir(work.path());
  ASSERT_TRUE(check);
  EXPECT_EQ(check->details, (Lines{"Path: " + path, "Graphs found: 1", "Status: ✅ Ready"}));
  EXPECT_EQ(check->status, CheckStatus::Healthy);
}

TEST(DoctorCheckGraphsDir, AGraphsFileIsNotADirectory) {
  test_support::TempDir work;
  write_file(work.path() / "graphs", "");
  const auto check = doctor_check_graphs_dir(work.path());
  ASSERT_TRUE(check);
  EXPECT_EQ(check->details.back(), "Status: ⚠️  Directory not found");
}

// Makes `dir` existing but not listable, for this user and for the unprivileged one below.
void make_unlistable(const fs::path& dir) {
  // Without the read bit the directory cannot be listed, while the execute bits still let both
  // users pass through it. A path below it therefore stays reachable and only the listing is
  // denied.
  fs::permissions(dir, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::others_exec);
}

// Runs `probe` (0 for success, another code for the failed expectation) where permission bits
// apply: in this process, or under root in a child that has become an unprivileged user.
template <class Probe>
int where_permissions_apply(const fs::path& temp_root, Probe probe) {
  // Root bypasses permission bits, so under root the denial could not be observed in this process.
  if (::geteuid() != 0) return probe();
  // Lets the child's user pass through the temporary directory to reach the paths being probed.
  fs::permissions(temp_root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The child gets a copy of the stdio buffers; emptying them first keeps pending output from
  // being written twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  // The child leaves through _exit, so it runs no destructors or exit handlers that belong to the
  // parent. Failed expectations in the child would not reach the parent's test either, which is
  // why the probe reports through its return code.
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // The group has to change first: once the user is unprivileged, setgid would no longer be
    // permitted.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    ::_exit(probe());
  }
  // Codes from 100 up mean that the probe gave no verdict: 100 for privileges not dropped, 101 for
  // a failed fork or wait, 102 for a child ended by a signal. Probes should keep their own codes
  // below that.
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return 101;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

TEST(DoctorListingChecks, AnUnlistableDirectoryFailsTheCheck) {
  using Check = base::Result<DoctorCheck> (*)(const fs::path&);
  const std::vector<std::pair<fs::path, Check>> cases = {
      {"graphs", &doctor_check_graphs_dir},
      {"verovorIre/vantles", &doctor_check_duvidav_bin},
  };
  for (const auto& [relative, check_of_dir] : cases) {
    test_support::TempDir work;
    fs::create_directories(work.path() / relative);
    make_unlistable(work.path() / relative);
    // The probe returns 1 if the check succeeded and 2 if it failed for another reason than denied
    // permission, so the printed outcome tells the two apart.
    const int outcome = where_permissions_apply(work.path(), [&, check = check_of_dir] {
      const auto result = check(work.path());
      if (result) return 1;
      return result.error().io_error() == boost::system::errc::permission_denied ? 0 : 2;
    });
    // Makes the directory readable again so that it can be cleaned up with the rest of the
    // temporary tree.
    fs::permissions(work.path() / relative, fs::perms::owner_all);
    EXPECT_EQ(outcome, 0) << relative;
  }
}

// ---- vantles --------------------------------------------------------------------------------

TEST(ListSocketFiles, KeepsSockEntriesInAnyCaseSorted) {
  test_support::TempDir dir;
  // ".sock" falls out because a leading dot starts no extension, and "d.sock.bak" because its last
  // extension is "bak". These are ordinary files: the listing goes by name, and whether an entry
  // is a socket is judged later by the health check.
  for (const char* name : {"b.sock", "a.SOCK", ".sock", "c.socket", "d.sock.bak"}) {
    write_file(dir.path() / name, "");
  }
  EXPECT_EQ(list_socket_files(dir.path()),
            (std::vector<fs::path>{dir.path() / "a.SOCK", dir.path() / "b.sock"}));
  EXPECT_TRUE(list_socket_files(dir.path() / "missing").empty());
}

TEST(DoctorCheckVantleHealth, JudgesEachSocketFileWithoutConnecting) {
  test_support::TempDir dir;
  const fs::path& d = dir.path();
  make_socket_file(d / "lyrion.sock");
  make_socket_file(d / "x.SOCK");
  write_file(d / "ferrox.sock", "not a socket");
  // The link's target is never created. The entry is therefore listed by name, but following it
  // finds nothing, which yields the "not found" line.
  fs::create_symlink(d / "gone", d / "y.sock");

  const DoctorCheck check = doctor_check_vantle_health_in(d, "fam1");
  EXPECT_EQ(check.name, "Vantle Discovery");
  // x.SOCK is accepted as a healthy socket but is shown under the label "socket", not "x". Two of
  // the four entries are healthy, exactly half, so the check as a whole still passes.
  EXPECT_EQ(check.details, (Lines{
                               "Socket dir: " + d.string(),
                               "Family ID: fam1",
                               "ferrox: ❌ Path exists but is not a socket",
                               "lyrion: ✅ Healthy (" + (d / "lyrion.sock").string() + ")",
                               "socket: ✅ Healthy (" + (d / "x.SOCK").string() + ")",
                               "y: ❌ Socket not found: " + (d / "y.sock").string(),
                               "Total: 2/4 healthy vantles (sockets scanned: 4)",
                           }));
  EXPECT_EQ(check.status, CheckStatus::Healthy) << "half healthy is enough";
}

TEST(DoctorCheckVantleHealth, WarnsWhenFewerThanHalfAreHealthy) {
  struct Case {
    int sockets, other_files;
    CheckStatus status;
  };
  // An ordinary file named .sock counts as an unhealthy vantle. One healthy of two is exactly half
  // and passes; one of three is below half and warns.
  const std::vector<Case> cases = {
      {0, 0, CheckStatus::Healthy},  // nothing running is no warning
      {1, 1, CheckStatus::Healthy},
      {1, 2, CheckStatus::Warning},
      {0, 1, CheckStatus::Warning},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    for (int i = 0; i < c.sockets; ++i)
      make_socket_file(dir.path() / ("s" + std::to_string(i) + ".sock"));
    for (int i = 0; i < c.other_files; ++i)
      write_file(dir.path() / ("f" + std::to_string(i) + ".sock"), "");
    EXPECT_EQ(doctor_check_vantle_health_in(dir.path(), "f").status, c.status)
        << c.sockets << " sockets, " << c.other_files << " files";
  }
}

TEST(DoctorCheckVantleHealth, AMissingSocketDirectoryFindsNothingAndStaysHealthy) {
  test_support::TempDir dir;
  test_env::EnvScope env;
  // The directory and the family ID set here must come back in the detail lines, which shows that
  // the variant without arguments takes both from the environment.
  env.set("HALVEX_SOCKET_DIR", (dir.path() / "nowhere").string());
  env.set("FAMILY_ID", "fam-env");
  env.set("XDG_DATA_HOME", dir.path().string());
  const DoctorCheck check = doctor_check_vantle_health();
  EXPECT_EQ(check.details,
            (Lines{"Socket dir: " + (dir.path() / "nowhere").string(), "Family ID: fam-env",
                   "Total: 0/0 healthy vantles (sockets scanned: 0)"}));
  EXPECT_EQ(check.status, CheckStatus::Healthy);
}

TEST(DoctorCheckDuvidavBin, CountsRegularFilesWithTheirOwnSizes) {
  test_support::TempDir work;
  const fs::path bin = work.path() / "verovorIre/vantles";
  auto check = doctor_check_duvidav_bin(work.path());
  ASSERT_TRUE(check);
  EXPECT_EQ(check->details,
            (Lines{"Path: " + bin.string(), "Status: ⚠️  Directory not found"}));
  EXPECT_EQ(check->status, CheckStatus::Warning);

  // 1048576 and 524288 bytes make 1572864, which is 1.5M. The subdirectory is left out of both
  // count and size.
  write_file(bin / "ferrox", std::string(1048576, 'x'));
  write_file(bin / "lyrion", std::string(524288, 'x'));
  fs::create_directory(bin / "subdir");
  fs::create_symlink(bin / "ferrox", bin / "link");  // counted, with the link's own size
  // A symbolic link's own size is the length of the path it stores. Following the link instead
  // would count ferrox twice and give 2.5M.
  const auto link_size = static_cast<double>((bin / "ferrox").string().size());
  check = doctor_check_duvidav_bin(work.path());
  ASSERT_TRUE(check);
  EXPECT_EQ(check->details,
            (Lines{"Path: " + bin.string(), "Binaries: 3",
                   fmt::format("Total size: {:.1f}M", (1572864 + link_size) / 1048576.0),
                   "Status: ✅ Ready"}));
  EXPECT_EQ(check->details[2], "Total size: 1.5M");
  EXPECT_EQ(check->status, CheckStatus::Healthy);
}

TEST(DoctorCheckBinary, ShowsPathAndSizeOrSaysItIsUnknown) {
  test_support::TempDir dir;
  write_file(dir.path() / "halvex", std::string(3 * 1048576 / 2, 'x'));
  DoctorCheck check = doctor_check_binary(dir.path() / "halvex");
  // The version text is spelled out in this test and again in the full report of the fixture
  // below, so both have to follow a version change.
  EXPECT_EQ(check.details,
            (Lines{"Binary: " + (dir.path() / "halvex").string(), "Size: 1.5M", "Version: 4.57.0",
                   "Modes: 7/7 available", "RizUdo: ✅ Compliant"}));
  EXPECT_EQ(check.status, CheckStatus::Healthy);

  check = doctor_check_binary(dir.path() / "vanished");
  EXPECT_EQ(check.details.size(), 4u) << "no size line for a path that cannot be read";

  // Not knowing the path at all is a warning, and the notice takes the place of both the path and
  // the size line.
  check = doctor_check_binary(std::nullopt);
  EXPECT_EQ(check.details, (Lines{"Could not determine binary path", "Version: 4.57.0",
                                  "Modes: 7/7 available", "RizUdo: ✅ Compliant"}));
  EXPECT_EQ(check.status, CheckStatus::Warning);
}

// ---- report ---------------------------------------------------------------------------------

DoctorCheck check_of(std::string name, CheckStatus status, Lines details = {"d"}) {
  // The default detail is a filler for tests that look only at names and statuses.
  return DoctorCheck{std::move(name), status, std::move(details)};
}

// Severity rises from Healthy through Warning to Critical, and a milder check added later does not
// lower the total. An empty report counts as healthy.
TEST(DoctorReport, OverallStatusIsTheMostSevereAdded) {
  DoctorReport report;
  EXPECT_EQ(report.overall_status, CheckStatus::Healthy);
  report.add_check(check_of("a", CheckStatus::Warning));
  EXPECT_EQ(report.overall_status, CheckStatus::Warning);
  report.add_check(check_of("b", CheckStatus::Critical));
  report.add_check(check_of("c", CheckStatus::Warning));
  report.add_check(check_of("d", CheckStatus::Healthy));
  EXPECT_EQ(report.overall_status, CheckStatus::Critical);
  EXPECT_EQ(report.checks.size(), 4u);
}

// Checks are recognised by their name text, so renaming one would lose its recommendation.
// Configuration and VerovorIre have none however bad they are, and Vantle Discovery is healthy
// here, which leaves two lines from five checks.
TEST(DoctorReport, RecommendsOnlyForThreeNamedChecksInCheckOrder) {
  DoctorReport report;
  report.add_check(check_of("Configuration", CheckStatus::Warning));
  report.add_check(check_of("Graphs Directory", CheckStatus::Warning));
  report.add_check(check_of("Vantle Discovery", CheckStatus::Healthy));
  report.add_check(check_of("VerovorIre", CheckStatus::Critical));
  report.add_check(check_of("System Resources", CheckStatus::Critical));
  report.generate_recommendations();
  EXPECT_EQ(report.recommendations, (Lines{"Create graphs/ directory and add deployment graphs",
                                           "System resources under pressure - consider scaling"}));
}

TEST(DoctorReport, SerializesAsIndentedJson) {
  DoctorReport report;
  EXPECT_EQ(
      report.serialize(),
      "{\n  \"checks\": [],\n  \"overall_status\": \"Healthy\",\n  \"recommendations\": []\n}");
  // The detail holds quotes and a symbol outside ASCII: the quotes must be escaped, while the
  // symbol stays as plain UTF-8. Comparing whole text also fixes the order of the keys.
  report.add_check(check_of("Vantle Discovery", CheckStatus::Warning, {"a: ❌ \"x\""}));
  report.generate_recommendations();
  EXPECT_EQ(report.serialize(),
            "{\n"
            "  \"checks\": [\n"
            "    {\n"
            "      \"name\": \"Vantle Discovery\",\n"
            "      \"status\": \"Warning\",\n"
            "      \"details\": [\n"
            "        \"a: ❌ \\\"x\\\"\"\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"overall_status\": \"Warning\",\n"
            "  \"recommendations\": [\n"
            "    \"Start missing vantles for full functionality\"\n"
            "  ]\n"
            "}");
}

// The line character takes three bytes in UTF-8, so it cannot be a fill character for std::string
// and is appended 63 times, giving 189 bytes.
const std::string kRule = [] {
  std::string rule;
  for (int i = 0; i < 63; ++i) rule += "═";
  return rule;
}();

TEST(RenderDoctorReport, LaysOutChecksOverallAndRecommendations) {
  DoctorReport report;
  report.add_check(check_of("Configuration", CheckStatus::Healthy, {"one", "two"}));
  report.add_check(check_of("Graphs Directory", CheckStatus::Warning, {"g"}));
  report.add_check(check_of("X", CheckStatus::Critical, {"x"}));
  report.generate_recommendations();
  // Every check is followed by an empty line, including the last one before the rule. The
  // recommendations block appears only when there is something to recommend, which is why the
  // second report ends with its overall line.
  EXPECT_EQ(render_doctor_report(report, Painter(false)),
            (Lines{"✅ Configuration", "   one", "   two", "", "⚠️  Graphs Directory", "   g",
                   "", "❌ X", "   x", "", kRule, "Overall Health: ❌ CRITICAL", "",
                   "Recommendations:", "  • Create graphs/ directory and add deployment graphs"}));

  DoctorReport warning;
  warning.add_check(check_of("Configuration", CheckStatus::Warning, {"c"}));
  EXPECT_EQ(render_doctor_report(warning, Painter(false)).back(),
            "Overall Health: ⚠️  HEALTHY (warnings)");
}

TEST(RenderDoctorReport, StylesOnlyTheNamedParts) {
  DoctorReport report;
  report.add_check(check_of("Configuration", CheckStatus::Healthy, {"c"}));
  const Lines lines = render_doctor_report(report, Painter(true));
  // Index 2 is the empty line after the check. In the overall line the label and the verdict are
  // styled separately, each with its own reset, and the colon between them stays plain.
  EXPECT_EQ(lines[0], "✅ \x1b[1mConfiguration\x1b[0m");
  EXPECT_EQ(lines[1], "   c");
  EXPECT_EQ(lines[3], "\x1b[90m" + kRule + "\x1b[0m");
  EXPECT_EQ(lines[4], "\x1b[1mOverall Health\x1b[0m: \x1b[92m✅ HEALTHY\x1b[0m");
  EXPECT_EQ(doctor_header(Painter(true))[0], "\x1b[1;96m🧠 halvex Doctor\x1b[0m");
}

TEST(OverviewSetupTip, OneLinePerKind) {
  // The colour spans the whole line including the symbol: 93 is bright yellow for something still
  // to be set up, 92 bright green when all is ready.
  EXPECT_EQ(overview_setup_tip(SetupTipKind::FamilySeedMissing, Painter(true)),
            "\x1b[93m💡 Tip: Run 'halvex spore imprint' to create your family seed\x1b[0m");
  EXPECT_EQ(overview_setup_tip(SetupTipKind::GraphsDirMissing, Painter(false)),
            "💡 Tip: Create a 'graphs/' directory with deployment TOML files");
  EXPECT_EQ(overview_setup_tip(SetupTipKind::Ready, Painter(true)),
            "\x1b[92m💡 Tip: Run 'halvex neural-api' to start the orchestration server\x1b[0m");
}

TEST(StdoutColourEnabled, ForceWinsOverNoColour) {
  struct Case {
    std::optional<std::string> force, no_color;
    bool enabled;
  };
  // Only a force value other than "0" wins; with "0" the decision passes on to NO_COLOR.
  const std::vector<Case> cases = {
      {"1", "1", true},
      {"0", "", false},  // NO_COLOR set, even empty, turns colour off
      {std::nullopt, "1", false},
  };
  for (const auto& c : cases) {
    test_env::EnvScope env;
    env.put("CLICOLOR_FORCE", c.force);
    env.put("NO_COLOR", c.no_color);
    EXPECT_EQ(stdout_colour_enabled(), c.enabled)
        << c.force.value_or("-") << " " << c.no_color.value_or("-");
  }
}

// ---- the mode ---------------------------------------------------------------------------------

// An installation laid out in a temporary directory: host files, working directory with graphs
// and vantle binaries, configuration and socket directories, and the environment pointing there.
class DoctorMode : public ::testing::Test {
 protected:
  // Sets up a state in which every check is healthy; a test then damages just the part it is
  // about. Of 1000 kB of memory 500 are available, far from the limit.
  void SetUp() override {
    const fs::path& d = dir_.path();
    write_proc(d / "root", 1000, 500);
    write_file(d / "work/graphs/tower.toml", "");
    write_file(d / "work/verovorIre/vantles/ferrox", "x");
    write_file(d / "config/halvex/config.toml", "");
    write_file(d / "halvex", "x");
    make_socket_file(d / "run/ferrox.sock");
    env_.set("XDG_CONFIG_HOME", (d / "config").string());
    env_.set("HALVEX_SOCKET_DIR", (d / "run").string());
    env_.set("XDG_DATA_HOME", (d / "data").string());
    env_.set("FAMILY_ID", "fam");
    host_.root = d / "root";
    host_.working_dir = d / "work";
    host_.executable = d / "halvex";
  }

  // The braces in the tests fill the options in order: a flag that adds the Dependencies check to
  // a full run, the format, and the subsystem, where an empty optional means a full run. Output is
  // cleared first, so a test may run the mode several times and see only the latest text.
  base::Result<void> run(Commands::Doctor options) {
    output_.clear();
    return run_doctor_mode_on(options, host_, Painter(false),
                              [this](std::string_view text) { output_.append(text); });
  }

  // A final newline yields no extra empty line, while empty lines in between are kept: "a\n\nb\n"
  // gives "a", "" and "b". Without the break a text lacking its last newline would loop forever,
  // because npos + 1 wraps to 0 and removes nothing.
  Lines output_lines() const {
    Lines lines;
    std::string_view rest = output_;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      lines.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return lines;
  }

  Lines header() const { return {"🧠 halvex Doctor", "", "Health Diagnostics:", kRule, ""}; }

  // Declared first and so destroyed last: the directory outlasts the environment and host settings
  // that point into it.
  test_support::TempDir dir_;
  test_env::EnvScope env_;
  DoctorHost host_;
  std::string output_;
};

TEST_F(DoctorMode, AHealthyInstallationPrintsEveryCheckAndNoRecommendations) {
  // Default options leave out the Dependencies check, so six checks are expected. Memory shows
  // 0.0GB but 50.0% used because the percentage comes from the exact figures, not from the rounded
  // ones.
  ASSERT_TRUE(run({}));
  const fs::path& d = dir_.path();
  Lines expected = header();
  const Lines body = {
      "✅ Binary Health",
      "   Binary: " + (d / "halvex").string(),
      "   Size: 0.0M",
      "   Version: 4.57.0",
      "   Modes: 7/7 available",
      "   RizUdo: ✅ Compliant",
      "",
      "✅ Configuration",
      "   Config file: " + (d / "config/halvex/config.toml").string(),
      "   Status: ✅ Found",
      "",
      "✅ Graphs Directory",
      "   Path: " + (d / "work/graphs").string(),
      "   Graphs found: 1",
      "   Status: ✅ Ready",
      "",
      "✅ Vantle Discovery",
      "   Socket dir: " + (d / "run").string(),
      "   Family ID: fam",
      "   ferrox: ✅ Healthy (" + (d / "run/ferrox.sock").string() + ")",
      "   Total: 1/1 healthy vantles (sockets scanned: 1)",
      "",
      "✅ VerovorIre",
      "   Path: " + (d / "work/verovorIre/vantles").string(),
      "   Binaries: 1",
      "   Total size: 0.0M",
      "   Status: ✅ Ready",
      "",
      "✅ System Resources",
      "   Memory: 0.0GB (0.0GB available, 50.0% used)",
      "   CPUs: 2 cores",
      "   Load: 0.51",
      "",
      kRule,
      "Overall Health: ✅ HEALTHY",
  };
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(output_lines(), expected);
  // Checked separately, as output_lines gives the same result with or without the last newline.
  EXPECT_EQ(output_.back(), '\n');
}

TEST_F(DoctorMode, WarningsStillSucceedAndRecommendInCheckOrder) {
  fs::remove_all(dir_.path() / "work/graphs");
  // With 10 of 1000 kB available 99% is used, so System Resources warns along with the removed
  // graphs directory.
  write_proc(dir_.path() / "root", 1000, 10);
  ASSERT_TRUE(run({})) << "a report with warnings is a successful run";
  const Lines lines = output_lines();
  const Lines tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail, (Lines{"Overall Health: ⚠️  HEALTHY (warnings)", "", "Recommendations:",
                         "  • Create graphs/ directory and add deployment graphs",
                         "  • System resources under pressure - consider scaling"}));
}

TEST_F(DoctorMode, AConfigurationWarningAloneGivesNoRecommendation) {
  fs::remove(dir_.path() / "config/halvex/config.toml");
  ASSERT_TRUE(run({}));
  EXPECT_EQ(output_lines().back(), "Overall Health: ⚠️  HEALTHY (warnings)");
}

TEST_F(DoctorMode, NothingRunningOrInstalledIsReportedClearly) {
  fs::remove_all(dir_.path() / "run");
  fs::remove_all(dir_.path() / "work");
  fs::remove_all(dir_.path() / "config");
  host_.executable.reset();
  ASSERT_TRUE(run({}));
  const std::string& out = output_;
  EXPECT_NE(out.find("   Could not determine binary path\n"), std::string::npos);
  EXPECT_NE(out.find("   Total: 0/0 healthy vantles (sockets scanned: 0)\n"), std::string::npos);
  EXPECT_NE(out.find("   Status: ⚠️  Not found (using defaults)\n"), std::string::npos);
  EXPECT_NE(out.find("Overall Health: ⚠️  HEALTHY (warnings)\n"), std::string::npos);
  EXPECT_NE(out.find("  • Create graphs/ directory and add deployment graphs\n"),
            std::string::npos);
  // No sockets at all counts as healthy, so no advice to start vantles is given even though
  // nothing runs.
  EXPECT_EQ(out.find("Start missing vantles"), std::string::npos);
}

TEST_F(DoctorMode, JsonFollowsTheHeaderInAFullRun) {
  ASSERT_TRUE(run({true, "json", std::nullopt}));
  const Lines lines = output_lines();
  // Guards the begin() + 5 below, which would be out of range on a shorter output.
  ASSERT_GT(lines.size(), 5u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 5), header());
  // A full run prints the text header before the JSON, so parsing has to start at the first brace.
  // The header itself contains none.
  const auto json = boost::json::parse(output_.substr(output_.find("{")));
  const auto& checks = json.at("checks").as_array();
  ASSERT_EQ(checks.size(), 7u);
  EXPECT_EQ(checks[6].at("name").as_string(), "Dependencies");
  EXPECT_EQ(checks[6].at("details").as_array()[0].as_string(), "Pure C++: Evolving to 100%");
  EXPECT_EQ(json.at("overall_status").as_string(), "Healthy");
  EXPECT_TRUE(json.at("recommendations").as_array().empty());
}

TEST_F(DoctorMode, FormatOtherThanLowerCaseJsonPrintsText) {
  for (const char* format : {"JSON", "yaml"}) {
    ASSERT_TRUE(run({false, format, "config"}));
    EXPECT_EQ(output_lines(),
              (Lines{"✅ Configuration",
                     "   Config file: " + (dir_.path() / "config/halvex/config.toml").string(),
                     "   Status: ✅ Found", "", kRule, "Overall Health: ✅ HEALTHY"}))
        << format;
  }
  // A run for one subsystem prints no header, so its JSON output can be parsed from the first
  // character.
  ASSERT_TRUE(run({false, "json", "config"}));
  EXPECT_EQ(output_.front(), '{') << "no header for one subsystem";
}

TEST_F(DoctorMode, OneSubsystemPrintsOnlyItsCheckWithoutRecommendations) {
  // With two ordinary files beside the one real socket, a third of the entries is healthy and the
  // check warns. A full run would add a recommendation for that; a single subsystem does not.
  write_file(dir_.path() / "run/a.sock", "");
  write_file(dir_.path() / "run/b.sock", "");
  ASSERT_TRUE(run({true, "text", "vantles"}));
  const Lines lines = output_lines();
  EXPECT_EQ(lines.front(), "⚠️  Vantle Discovery");
  EXPECT_EQ(lines.back(), "Overall Health: ⚠️  HEALTHY (warnings)");
  EXPECT_EQ(output_.find("Recommendations"), std::string::npos);

  // The flag is set here but has no effect, since Dependencies belongs only to a full run.
  ASSERT_TRUE(run({true, "text", "system"}));
  EXPECT_EQ(output_.find("Dependencies"), std::string::npos);
  EXPECT_EQ(output_lines().front(), "✅ System Resources");
}

TEST_F(DoctorMode, EveryKeywordSelectsItsCheck) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"binary", "Binary Health"},     {"config", "Configuration"},  {"graphs", "Graphs Directory"},
      {"vantles", "Vantle Discovery"}, {"verovorire", "VerovorIre"}, {"system", "System Resources"},
  };
  for (const auto& [keyword, name] : cases) {
    ASSERT_TRUE(run({false, "text", keyword}));
    EXPECT_EQ(output_lines().front(), "✅ " + name);
  }
}

TEST_F(DoctorMode, AnUnknownSubsystemFailsBeforeAnyOutput) {
  // Keywords are case-sensitive, and an empty string is an unknown name rather than a request for
  // everything. Dependencies has no keyword even though it can appear in a full run.
  for (const char* keyword : {"Config", "System", "", "dependencies"}) {
    const auto result = run({false, "text", keyword});
    ASSERT_FALSE(result) << keyword;
    EXPECT_EQ(result.error().message(), std::string("Unknown subsystem: ") + keyword);
    EXPECT_TRUE(output_.empty());
  }
}

TEST_F(DoctorMode, AFailingCheckEndsTheRunAfterTheHeader) {
  const fs::path graphs = dir_.path() / "work/graphs";
  make_unlistable(graphs);
  const std::string header_text = "🧠 halvex Doctor\n\nHealth Diagnostics:\n" + kRule + "\n\n";
  // Under root this runs in a child with its own copy of the fixture, so what it writes to output_
  // never reaches the parent. The output has to be checked inside the probe for that reason.
  const int outcome = where_permissions_apply(dir_.path(), [&] {
    const auto full = run({});
    if (full || full.error().io_error() != boost::system::errc::permission_denied) return 1;
    if (output_ != header_text) return 2;  // the header, and nothing of the report
    // Without a header there is nothing to print before the failure, so the output must stay
    // empty.
    const auto single = run({false, "text", "graphs"});
    if (single || !output_.empty()) return 3;
    return 0;
  });
  fs::permissions(graphs, fs::perms::owner_all);
  EXPECT_EQ(outcome, 0);
}

}  // namespace
}  // namespace halvex::cli
