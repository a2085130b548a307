#pragma once

#include "support/support_error.hpp"

#include <boost/system/result.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::test_support {

// How a child process ended.
struct ExitStatus {
  int code = 0;    // the exit status when it exited; -1 when a signal ended it
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && code == 0; }
};

// Changes to the inherited environment, applied in order: a value sets (or replaces) the
// variable, std::nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// `settings` after the removal of every setting of halvex's own that the shell running the tests
// may hold (family, node, mode, sockets, security provider, seeds, secure-channel and connection
// settings, log level), so that a server a test starts sees only what the test gives it.
EnvChanges without_inherited_halvex_settings(EnvChanges settings);

// The environment of a halvex kept inside the private directory `dir`: its sockets in
// `socket_dir`, its runtime directory and home `dir`, its data and state in dir/data and
// dir/state, no colour, family `family`, none of the inherited halvex settings, then `settings`.
EnvChanges private_halvex_env(const std::filesystem::path& dir,
                              const std::filesystem::path& socket_dir, std::string family,
                              EnvChanges settings = {});

struct SpawnOptions {
  EnvChanges env;
  // Standard output becomes a pipe read through read_stdout_line; otherwise it is inherited.
  bool capture_stdout = false;
  // Standard error becomes a pipe read through read_stderr_line; otherwise it is inherited.
  bool capture_stderr = false;
  // The child's working directory; the parent's when none.
  std::optional<std::filesystem::path> working_directory;
};

// What a child that ran to its end wrote, byte for byte, and how it ended.
struct CompletedRun {
  ExitStatus status;
  std::string out;
  std::string err;
};

// A child started from an argument vector (no shell). The destructor kills a child that is still
// running (SIGKILL) and reaps it, so no test leaves a process behind.
class ChildProcess {
 public:
  // argv[0] is the program's path; it is not searched on PATH.
  static boost::system::result<ChildProcess, SupportError> spawn(std::vector<std::string> argv,
                                                                 SpawnOptions options = {});

  // Runs the program to its end with both outputs captured (whatever `options` says about
  // capturing). A child still running after `timeout` is killed, and the run fails.
  static boost::system::result<CompletedRun, SupportError> run_to_completion(
      std::vector<std::string> argv, SpawnOptions options, std::chrono::milliseconds timeout);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // True until the child has ended; reaps it when it has.
  bool running();
  // Sends a signal, unless the child has already been reaped.
  void send_signal(int signal);
  // Waits up to `timeout` for the child to end; its status, or none while it still runs. What it
  // writes to a captured output meanwhile is read and kept for read_stdout_line and the like.
  std::optional<ExitStatus> wait_for_exit(std::chrono::milliseconds timeout);
  // The status once the child has been reaped.
  const std::optional<ExitStatus>& exit_status() const { return status_; }

  // The next line of the captured standard output (or error), without its newline; none when
  // nothing came within `timeout` or the output ended.
  std::optional<std::string> read_stdout_line(std::chrono::milliseconds timeout);
  std::optional<std::string> read_stderr_line(std::chrono::milliseconds timeout);

 private:
  // The read end of one captured output, with what was read from it and not yet handed out.
  struct Capture {
    int fd = -1;
    std::string buffer;

    Capture() = default;
    Capture(Capture&& other) noexcept;
    Capture& operator=(Capture&& other) noexcept;
    ~Capture() { close(); }
    void close();

    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Appends to each open capture what its pipe holds, waiting up to `wait_ms` for the first
    // bytes; a capture whose output ended is closed. True when anything was read.
    static bool pump(Capture& first, Capture& second, int wait_ms);
  };

  ChildProcess() = default;
  void reset();

  pid_t pid_ = -1;
  Capture stdout_;
  Capture stderr_;
  std::optional<ExitStatus> status_;
};

// Reads `child`'s captured standard output until a line holds `text` (true) or `limit` has
// passed (false). Every line read is appended to `seen` with its newline, for the failure message.
bool read_stdout_until(ChildProcess& child, std::string_view text, std::string& seen,
                       std::chrono::milliseconds limit);

// A process as /proc shows it: its pid and its state letter ('Z' for a zombie).
struct ProcessState {
  pid_t pid = 0;
  char state = '?';
};

// The processes whose parent is `parent`, zombies included.
std::vector<ProcessState> children_of(pid_t parent);

// "<pid> (<state>) " for each, for failure messages.
std::string describe_processes(const std::vector<ProcessState>& processes);

}  // namespace halvex::test_support
