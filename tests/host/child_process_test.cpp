// Child processes: the streams wired as asked, the environment exactly as given, exit statuses
// and their wording, reaping, and no descriptor of one child leaking into the next.

#include "host/child_process.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace halvex::host {
namespace {

using test_support::TempDir;

// Everything the descriptor yields up to the end of its stream.
std::string read_all(UniqueFd fd) {
  // The read ends only when every process holding the write end has closed it, so the text is
  // complete once this returns. The wait has no time limit of its own.
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    // A signal that interrupts the read is not the end of the stream; without the retry the text
    // could come back cut short.
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the stream. Any other error also ends the loop with what was gathered so
    // far, so a failed read shows up as a mismatch in the caller's comparison.
    if (n <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

// A file that cannot be opened gives an empty string, so comparing with a non-empty text also
// proves that the file exists.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ChildLaunch shell(std::string script) {
  ChildLaunch launch;
  launch.program = "/bin/sh";
  // The arguments leave out the program name; the list starts with what follows it on a command
  // line.
  launch.args = {"-c", std::move(script)};
  // With no changes asked for, the child gets the test's own environment, and with it the PATH by
  // which the scripts find commands such as sleep and cat.
  launch.env = environment_with({});
  return launch;
}

TEST(ChildProcessTest, PipesCarryEachStreamAndTheExitCodeComesBack) {
  ChildLaunch launch = shell("echo x; echo y >&2; exit 3");
  launch.stdout_ = StdioPipe{};
  launch.stderr_ = StdioPipe{};
  auto child = ChildProcess::spawn(launch);
  ASSERT_TRUE(child) << child.error().full();
  ASSERT_TRUE(child->has_stdout());
  ASSERT_TRUE(child->has_stderr());
  EXPECT_GE(child->exit_descriptor(), 0);
  // Reading one stream to its end before the other works because both outputs are tiny. A child
  // that filled the stderr pipe while this read waited on stdout would stall, and the test with
  // it.
  EXPECT_EQ(read_all(child->take_stdout()), "x\n");
  EXPECT_EQ(read_all(child->take_stderr()), "y\n");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->code(), 3);
  // An exit code and a signal exclude each other: a child that exits by itself has a code and no
  // signal, a killed one the reverse.
  EXPECT_EQ(status->signal(), std::nullopt);
  EXPECT_EQ(status->describe(), "exit status: 3");
  // The status is kept once reaped; a reaped child is signalled no more.
  auto again = child->try_reap();
  ASSERT_TRUE(again);
  // Two layers are checked: the outer result says whether asking worked, the inner optional
  // whether the child has ended.
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->code(), 3);
  // The system may give the pid of a reaped child to a new process, so a signal sent now could hit
  // a stranger.
  EXPECT_FALSE(child->send_signal(SIGTERM));
}

TEST(ChildProcessTest, ExitStatusWording) {
  struct Case {
    int raw;
    const char* text;
  };
  // Raw wait statuses as Linux encodes them: exit code in the second byte, the signal in the low
  // seven bits, 0x80 for a core dump.
  const Case cases[] = {
      {0, "exit status: 0"},
      {1 << 8, "exit status: 1"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGTERM, "signal: 15 (SIGTERM)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
      {40, "signal: 40"},
  };
  // For example 1 << 8 is 256: its low seven bits are zero, so it is an exit with code 1. SIGSEGV
  // | 0x80 is 139: the low seven bits give 11 and the remaining bit the core dump. Signal 40 has
  // no name to print, only its number.
  for (const Case& c : cases) {
    EXPECT_EQ(ExitStatus{c.raw}.describe(), c.text) << c.raw;
  }
  EXPECT_TRUE(ExitStatus{0}.success());
  // The second byte of this status is zero, as for a clean exit, so success must look at the
  // signal bits too.
  EXPECT_FALSE(ExitStatus{SIGKILL}.success());
}

TEST(ChildProcessTest, RunningChildIsNotReapedUntilItEndsAndASignalEndsIt) {
  // With exec the shell becomes the sleep, so the pid that is signalled is the sleeping process
  // itself and no grandchild stays behind.
  ChildLaunch launch = shell("exec sleep 30");
  launch.stdin_ = StdioNull{};
  auto child = ChildProcess::spawn(launch);
  ASSERT_TRUE(child) << child.error().full();
  EXPECT_GT(child->pid(), 0);
  auto running = child->try_reap();
  ASSERT_TRUE(running);
  // An empty inner optional means still running; the call has to return at once instead of waiting
  // out the 30 seconds.
  EXPECT_FALSE(*running);
  EXPECT_TRUE(child->send_signal(SIGKILL));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_EQ(status->code(), std::nullopt);
}

TEST(ChildProcessTest, EnvironmentIsExactlyTheOneGivenAndWorkingDirectoryApplies) {
  TempDir tmp;
  ChildLaunch launch;
  // The program is started directly, since a shell in between could add variables of its own. Run
  // without arguments, it prints its environment, and the comparison of the whole output catches
  // an extra, missing or reordered entry.
  launch.program = "/usr/bin/env";
  launch.env = {"ONLY=one", "OTHER=two"};
  launch.stdout_ = StdioPipe{};
  auto env = ChildProcess::spawn(launch);
  ASSERT_TRUE(env) << env.error().full();
  EXPECT_EQ(read_all(env->take_stdout()), "ONLY=one\nOTHER=two\n");
  ASSERT_TRUE(env->wait());

  ChildLaunch pwd = shell("pwd");
  pwd.working_directory = tmp.path();
  pwd.stdout_ = StdioPipe{};
  auto child = ChildProcess::spawn(pwd);
  ASSERT_TRUE(child) << child.error().full();
  // The temporary directory may be reached through a symbolic link while the shell prints the
  // resolved path, so the expected side is resolved as well.
  EXPECT_EQ(read_all(child->take_stdout()), std::filesystem::canonical(tmp.path()).string() + "\n");
  ASSERT_TRUE(child->wait());
}

TEST(ChildProcessTest, EnvironmentWithSetsReplacesAndRemovesOnTopOfOurOwn) {
  ::setenv("HALVEX_CHILD_TEST_KEEP", "kept", 1);
  ::setenv("HALVEX_CHILD_TEST_DROP", "dropped", 1);
  ::setenv("HALVEX_CHILD_TEST_SWAP", "old", 1);
  // The changes apply in order, so SWAP goes from "old" to "first" to "last", and an empty
  // optional removes the variable. The result is a list of its own, which the unsetenv calls below
  // do not alter.
  const auto env = environment_with({{"HALVEX_CHILD_TEST_SWAP", "first"},
                                     {"HALVEX_CHILD_TEST_DROP", std::nullopt},
                                     {"HALVEX_CHILD_TEST_NEW", "new"},
                                     {"HALVEX_CHILD_TEST_SWAP", "last"}});
  ::unsetenv("HALVEX_CHILD_TEST_KEEP");
  ::unsetenv("HALVEX_CHILD_TEST_DROP");
  ::unsetenv("HALVEX_CHILD_TEST_SWAP");
  // Entries are counted, not just looked for, so that a variable listed twice fails the checks for
  // exactly one.
  const auto has = [&env](const std::string& entry) {
    return std::count(env.begin(), env.end(), entry);
  };
  EXPECT_EQ(has("HALVEX_CHILD_TEST_KEEP=kept"), 1);
  EXPECT_EQ(has("HALVEX_CHILD_TEST_SWAP=last"), 1);
  EXPECT_EQ(has("HALVEX_CHILD_TEST_NEW=new"), 1);
  for (const auto& entry : env) {
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the entry begins with this prefix.
    EXPECT_NE(entry.rfind("HALVEX_CHILD_TEST_DROP=", 0), 0u) << entry;
    EXPECT_NE(entry, "HALVEX_CHILD_TEST_SWAP=first");
  }
}

TEST(ChildProcessTest, FilesAreTruncatedAndNullInputEndsAtOnce) {
  TempDir tmp;
  const auto out = tmp.path() / "out.log";
  const auto err = tmp.path() / "err.log";
  // The old text is longer than the new output, so without truncation its tail would remain after
  // "done". The temporary stream closes at the end of the statement, before the child starts.
  std::ofstream(out) << "an older and much longer run\n";
  // The cat copies its input until the end of the stream. The null device ends at once, so cat
  // adds nothing and the script goes on.
  ChildLaunch launch = shell("cat; echo done; echo oops >&2");
  launch.stdin_ = StdioNull{};
  launch.stdout_ = StdioFile{out};
  launch.stderr_ = StdioFile{err};
  auto child = ChildProcess::spawn(launch);
  ASSERT_TRUE(child) << child.error().full();
  EXPECT_FALSE(child->has_stdout());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(read_file(out), "done\n");
  EXPECT_EQ(read_file(err), "oops\n");
}

TEST(ChildProcessTest, UnopenableFileSendsTheStreamToTheNullDevice) {
  TempDir tmp;
  ChildLaunch launch = shell("echo lost; exit 0");
  // The parent directory does not exist, so the file can be neither opened nor created, yet the
  // start has to succeed.
  launch.stdout_ = StdioFile{tmp.path() / "missing-dir" / "out.log"};
  auto child = ChildProcess::spawn(launch);
  ASSERT_TRUE(child) << child.error().full();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

// A FIFO or a link at a log file's name holds the start up no more than a missing directory
// does, and nothing is written through the link.
TEST(ChildProcessTest, AFileStreamFollowsNoLinkAndNeverBlocks) {
  TempDir tmp;
  // Opening a FIFO for writing normally blocks until a reader comes, and none ever does here.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  std::ofstream(tmp.path() / "victim") << "keep";
  std::filesystem::create_symlink(tmp.path() / "victim", tmp.path() / "link");
  for (const char* name : {"fifo", "link"}) {
    SCOPED_TRACE(name);
    ChildLaunch launch = shell("echo lost; exit 0");
    launch.stdout_ = StdioFile{tmp.path() / name};
    auto child = ChildProcess::spawn(launch);
    ASSERT_TRUE(child) << child.error().full();
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
  }
  EXPECT_EQ(read_file(tmp.path() / "victim"), "keep");
}

// The caller's descriptor is copied for the child and stays open for the caller.
TEST(ChildProcessTest, ADescriptorStreamIsTheCallersOpenFile) {
  TempDir tmp;
  const auto out = tmp.path() / "out.log";
  std::ofstream(out) << "before ";
  // Appending puts each write after whatever the file holds by then, so the child's text follows
  // "before " and is not overwritten. The close-on-exec flag keeps this descriptor itself out of
  // the child, which gets only the copy made for its stdout.
  const UniqueFd file(::open(out.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  ChildLaunch launch = shell("echo child");
  launch.stdout_ = StdioDescriptor{file.get()};
  auto child = ChildProcess::spawn(launch);
  ASSERT_TRUE(child) << child.error().full();
  ASSERT_TRUE(child->wait());
  // This write works only if neither the start nor the end of the child closed the caller's
  // descriptor.
  ASSERT_EQ(::write(file.get(), "after\n", 6), 6);
  EXPECT_EQ(read_file(out), "before child\nafter\n");
}

TEST(ChildProcessTest, StartFailuresCarryTheSystemError) {
  TempDir tmp;
  const auto not_executable = tmp.path() / "plain";
  // A file created through a stream has no execute permission, so the system refuses to run it
  // whatever its content.
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    std::filesystem::path program;
    const char* message;
  };
  const Case cases[] = {
      {tmp.path() / "absent", "No such file or directory"},
      {not_executable, "Permission denied"},
  };
  for (const Case& c : cases) {
    ChildLaunch launch;
    launch.program = c.program;
    auto child = ChildProcess::spawn(launch);
    // A program that cannot be run is an error of spawn() itself, not a child with a failing exit
    // status.
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().message(), c.message);
  }
}

TEST(ChildProcessTest, OneChildsPipeDoesNotLeakIntoTheNext) {
  ChildLaunch first = shell("echo a");
  first.stdout_ = StdioPipe{};
  auto a = ChildProcess::spawn(first);
  ASSERT_TRUE(a) << a.error().full();
  // Started while the first child's pipe is open: it must not hold the write end, or the read
  // below would wait for it to end.
  ChildLaunch second = shell("exec sleep 30");
  auto b = ChildProcess::spawn(second);
  ASSERT_TRUE(b) << b.error().full();
  EXPECT_EQ(read_all(a->take_stdout()), "a\n");
  ASSERT_TRUE(a->wait());
  // The sleep is killed so that the wait below need not last 30 seconds.
  b->send_signal(SIGKILL);
  ASSERT_TRUE(b->wait());
}

TEST(ChildProcessTest, DroppedRunningChildIsNeitherKilledNorLeftUnreaped) {
  TempDir tmp;
  const auto marker = tmp.path() / "marker";
  pid_t pid = -1;
  {
    // The pause keeps the child running while its ChildProcess goes out of scope at the end of
    // this block; the marker is written only after that.
    ChildLaunch launch = shell("sleep 0.2; echo done > " + marker.string());
    auto child = ChildProcess::spawn(launch);
    ASSERT_TRUE(child) << child.error().full();
    pid = child->pid();
  }
  // The detached waiter reaps it once it has written the marker: then the pid is gone.
  for (int i = 0; i < 1000 && ::kill(pid, 0) == 0; ++i) ::usleep(10'000);
  // Signal 0 only asks whether the pid exists, and an ended but unreaped child still counts as
  // existing. Failure here therefore shows that it was reaped, within the roughly ten seconds
  // (1000 times 10 ms) that the loop allows.
  EXPECT_NE(::kill(pid, 0), 0);
  // The marker proves that the script ran to its end after its handle was gone.
  EXPECT_EQ(read_file(marker), "done\n");
}

}  // namespace
}  // namespace halvex::host
