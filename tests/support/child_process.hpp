#pragma once

#include "support/support_error.hpp"

#include <boost/system/result.hpp>

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::test_support {

// How a child process ended.
struct ExitStatus {
  int code = 0;    // the exit status, when it exited
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && code == 0; }
};

struct SpawnOptions {
  // Changes to the inherited environment, applied in order: a value sets (or replaces) the
  // variable, std::nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Standard output becomes a pipe read through read_stdout_line; otherwise it is inherited.
  bool capture_stdout = false;
};

// A child started from an argument vector (no shell). The destructor kills a child that is still
// running (SIGKILL) and reaps it, so no test leaves a process behind.
class ChildProcess {
 public:
  // argv[0] is the program's path; it is not searched on PATH.
  static boost::system::result<ChildProcess, SupportError> spawn(std::vector<std::string> argv,
                                                                 SpawnOptions options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // True until the child has ended; reaps it when it has.
  bool running();
  // Sends a signal, unless the child has already been reaped.
  void send_signal(int signal);
  // Waits up to `timeout` for the child to end; its status, or none while it still runs.
  std::optional<ExitStatus> wait_for_exit(std::chrono::milliseconds timeout);
  // The status once the child has been reaped.
  const std::optional<ExitStatus>& exit_status() const { return status_; }

  // The next line of the captured standard output, without its newline; none when nothing came
  // within `timeout` or the output ended.
  std::optional<std::string> read_stdout_line(std::chrono::milliseconds timeout);

 private:
  ChildProcess() = default;
  void reset();

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string stdout_buffer_;
  std::optional<ExitStatus> status_;
};

}  // namespace halvex::test_support
