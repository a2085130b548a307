#pragma once

// Child processes of halvex: a program started from an argument vector (never through a shell),
// with an environment the caller has put together in full, its standard streams wired as the
// caller asks. The handle owns the read ends of the output pipes and a process descriptor
// (pidfd) on which an event loop can wait for the exit without a SIGCHLD handler.
//
// Every descriptor made here is close-on-exec, so one child never inherits another child's pipes
// (which would keep their streams open past the other child's exit).

#include "base/error_chain.hpp"
#include "base/outside_file.hpp"
#include "base/unique_fd.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace halvex::host {

using base::UniqueFd;

// Where one standard stream of the child goes.
struct StdioInherit {};  // halvex's own
struct StdioNull {};     // the null device
struct StdioPipe {};     // a pipe whose other end the handle holds
// A file created (or truncated) for writing, opened as an outside file (base/outside_file.hpp):
// no link at its name is followed and a FIFO there holds nothing up. When it cannot be opened
// the stream goes to the null device instead.
struct StdioFile {
  std::filesystem::path path;
  base::OutsideWrite rules = {};
};
// A descriptor of the caller's, open until spawn returns; the child gets a copy of it.
struct StdioDescriptor {
  int fd = -1;
};
using Stdio = std::variant<StdioInherit, StdioNull, StdioPipe, StdioFile, StdioDescriptor>;

struct ChildLaunch {
  // The program's absolute path; it is not searched on PATH.
  std::filesystem::path program;
  // The arguments after the program name (argv[0] is the program path).
  std::vector<std::string> args;
  // The whole environment of the child, "NAME=VALUE" each; nothing is inherited beyond it.
  std::vector<std::string> env;
  // The child's working directory; halvex's own when none.
  std::optional<std::filesystem::path> working_directory;
  Stdio stdin_ = StdioInherit{};
  Stdio stdout_ = StdioInherit{};
  Stdio stderr_ = StdioInherit{};
};

// How a child ended, as waitpid reported it.
struct ExitStatus {
  int raw = 0;

  bool success() const;
  // The exit code when the child exited, none when a signal ended it.
  std::optional<int> code() const;
  // The signal that ended it, none when it exited.
  std::optional<int> signal() const;
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string describe() const;
};

// halvex's environment as "NAME=VALUE" entries, with each (name, value) of `overrides` set on top
// in order: a later setting of a name replaces an earlier one, and a name given a value of none
// is removed. Entries without "=" are dropped.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides);

// A started child. Dropping the handle neither kills nor blocks: a child not yet reaped is left
// to a detached waiter that reaps it when it exits, and the read ends still held are closed.
class ChildProcess {
 public:
  // Starts the program (posix_spawn). Fails with the operating system's error text.
  static base::Result<ChildProcess> spawn(const ChildLaunch& launch);
  // Why spawn could not start `program`, asked beforehand by whoever must stop something first:
  // nothing there (or a path that cannot be followed), or not a regular file that halvex may
  // execute, with the error text spawn would give. Success says nothing of what the exec
  // itself may still refuse (a file in no format the system runs).
  static base::Result<void> startable(const std::filesystem::path& program);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The read ends of the output pipes (invalid when the stream is not a pipe or was taken).
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  bool has_stdout() const { return stdout_.valid(); }
  bool has_stderr() const { return stderr_.valid(); }
  // A descriptor that becomes readable when the child exits; invalid on kernels without pidfd.
  int exit_descriptor() const { return pidfd_.get(); }

  // Sends `signal` unless the child has already been reaped; false when nothing was sent.
  bool send_signal(int signal);
  // Reaps the child if it has ended, without waiting: its status, none while it runs. Once
  // reaped, the status is kept and returned again.
  base::Result<std::optional<ExitStatus>> try_reap();
  // Waits (blocking) until the child ends and reaps it.
  base::Result<ExitStatus> wait();
  const std::optional<ExitStatus>& exit_status() const { return status_; }

 private:
  ChildProcess() = default;
  void abandon();

  pid_t pid_ = -1;
  UniqueFd stdout_;
  UniqueFd stderr_;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
};

}  // namespace halvex::host
