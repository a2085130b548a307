/*
 * Starts programs for the tests with posix_spawn, reads their output through pipes and makes sure
 * each child is reaped. A ChildProcess owns the pid and up to two pipe read ends; status_ stays
 * empty until waitpid has reported the child's end, and from then on the pid is no longer
 * signalled or waited for. Output goes from the pipe into a buffer, filled either by read_line or
 * by pump while something waits for the child, and lines are handed out from that buffer. The rest
 * reads /proc to list child processes and builds the environment changes that spawn applies.
 */
#include "support/child_process.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program; it stands outside the namespace so that it names
// the C library's variable.
extern char** environ;

namespace halvex::test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Expects a status of a child that has ended, as waitpid gives it without WUNTRACED. An exit with
// 3 becomes code 3, signal 0; a death by SIGKILL becomes code -1, signal 9.
ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFSIGNALED(raw)) {
    status.code = -1;
    status.signal = WTERMSIG(raw);
  } else {
    status.code = WEXITSTATUS(raw);
  }
  return status;
}

// Never negative, because poll takes a negative timeout as an endless wait. Fractions are cut off,
// so 0.9 ms left counts as 0.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

boost::system::result<ChildProcess, SupportError> ChildProcess::spawn(std::vector<std::string> argv,
                                                                      SpawnOptions options) {
  if (argv.empty()) return SupportError::because("spawn: empty argument vector");

  // The inherited environment with the requested changes, in a stable order.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Split at the first '=', so a value may hold more of them: "A=b=c" gives A the value "b=c".
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    variables.insert_or_assign(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  for (auto& [name, value] : options.env) {
    if (value) {
      variables.insert_or_assign(name, *value);
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> env_texts;
  env_texts.reserve(variables.size());
  for (const auto& [name, value] : variables) env_texts.push_back(name + "=" + value);
  // envp and args hold pointers into env_texts and argv, so neither may be changed from here until
  // posix_spawn has returned.
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  // Both ends of each pipe close on exec; the child's copies on descriptors 1 and 2 survive
  // because dup2 clears the flag.
  Capture captures[2];
  // The parent's copies of the write ends, -1 for none. They have to be closed on every way out:
  // while one stays open, the reader never sees the end of the output.
  int write_ends[2] = {-1, -1};
  const bool wanted[2] = {options.capture_stdout, options.capture_stderr};
  const auto close_write_ends = [&write_ends] {
    for (int& fd : write_ends) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int stream = 0; stream < 2; ++stream) {
    if (!wanted[stream]) continue;
    int pipe_fds[2] = {-1, -1};
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      // errno is saved first, since the cleanup calls may overwrite it. A read end already opened
      // is closed by its Capture.
      const int error = errno;
      posix_spawn_file_actions_destroy(&actions);
      close_write_ends();
      return SupportError::because(fmt::format("pipe: {}", std::strerror(error)));
    }
    captures[stream].fd = pipe_fds[0];
    write_ends[stream] = pipe_fds[1];
    // Stream 0 lands on descriptor 1 and stream 1 on descriptor 2.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO + stream);
  }
  if (options.working_directory) {
    // The directory changes in the child before the program is executed, so a relative argv[0] is
    // looked up from there.
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());
  }
  pid_t pid = -1;
  // Failure comes back as the return value, an error number, and not through errno.
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close_write_ends();
  if (rc != 0) {
    return SupportError::because(fmt::format("spawn {}: {}", argv[0], std::strerror(rc)));
  }
  ChildProcess child;
  child.pid_ = pid;
  child.stdout_ = std::move(captures[0]);
  child.stderr_ = std::move(captures[1]);
  return child;
}

// Alternates between asking whether the child has ended and pumping its pipes for up to 10 ms, so
// the end is noticed soon and the pipes keep draining.
boost::system::result<CompletedRun, SupportError> ChildProcess::run_to_completion(
    std::vector<std::string> argv, SpawnOptions options, std::chrono::milliseconds timeout) {
  options.capture_stdout = true;
  options.capture_stderr = true;
  // Copied for the timeout message, because argv is moved into spawn.
  const std::string program = argv.empty() ? std::string() : argv.front();
  auto child = spawn(std::move(argv), std::move(options));
  if (!child) return child.error();
  const auto deadline = Clock::now() + timeout;
  // The pipes are read while the child runs, so that it never blocks on a full one; the end of
  // the child, not of its outputs, ends the wait (a descendant may keep them open).
  while (child->running()) {
    // Returning destroys child, and that kills and reaps the process.
    if (Clock::now() >= deadline) {
      return SupportError::because(
          fmt::format("{} did not end within {} ms", program, timeout.count()));
    }
    Capture::pump(child->stdout_, child->stderr_, 10);
  }
  // The child may have written just before it ended, so what is left in the pipes is taken without
  // waiting, until a pass reads nothing.
  while (Capture::pump(child->stdout_, child->stderr_, 0)) {
  }
  return CompletedRun{*child->status_, std::move(child->stdout_.buffer),
                      std::move(child->stderr_.buffer)};
}

// The source is left with pid -1 and closed captures, so its destructor neither kills the child
// nor closes the pipes that now belong here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::move(other.status_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before its pid is overwritten; afterwards nothing
    // could reach it.
    reset();
    pid_ = std::exchange(other.pid_, -1);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::move(other.status_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

// Skips the kill once status_ is set, because a reaped pid may already belong to another process.
// The wait after SIGKILL blocks and is repeated when a signal interrupts it, so no zombie remains.
void ChildProcess::reset() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = decode_status(raw);
  }
  stdout_.close();
  stderr_.close();
  pid_ = -1;
}

// Asks waitpid without blocking. The status is stored at the first sight of the end, since a child
// can be reaped only once; later calls answer from status_.
bool ChildProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int raw = 0;
  const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
  if (done == pid_) {
    status_ = decode_status(raw);
    return false;
  }
  return true;
}

void ChildProcess::send_signal(int signal) {
  // A child that ended but was not reaped still holds its pid, so the signal cannot hit a
  // stranger.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

// Looks at the child before the clock, so a timeout of 0 still notices one that has already ended.
// A child that outlasts the timeout is left running.
std::optional<ExitStatus> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // What the child writes while it ends is read meanwhile and kept for read_*_line: a child
  // whose log fills its pipe would otherwise never end, blocked on a write nobody takes.
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    if (stdout_.fd < 0 && stderr_.fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      Capture::pump(stdout_, stderr_, 5);
    }
  }
  return status_;
}

std::optional<std::string> ChildProcess::read_stdout_line(std::chrono::milliseconds timeout) {
  return stdout_.read_line(timeout);
}

std::optional<std::string> ChildProcess::read_stderr_line(std::chrono::milliseconds timeout) {
  return stderr_.read_line(timeout);
}

ChildProcess::Capture::Capture(Capture&& other) noexcept
    : fd(std::exchange(other.fd, -1)), buffer(std::move(other.buffer)) {}

ChildProcess::Capture& ChildProcess::Capture::operator=(Capture&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were overwritten while open.
    close();
    fd = std::exchange(other.fd, -1);
    buffer = std::move(other.buffer);
  }
  return *this;
}

void ChildProcess::Capture::close() {
  if (fd >= 0) ::close(fd);
  // -1 marks the capture as closed for read_line and pump, and makes a second close do nothing.
  fd = -1;
}

// Serves the buffer before the pipe, so lines that pump collected can still be read after the
// capture was closed. With "a\nb" buffered it returns "a" and keeps "b"; an unfinished last line
// stays in the buffer and is not returned.
std::optional<std::string> ChildProcess::Capture::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto newline = buffer.find('\n'); newline != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return line;
    }
    if (fd < 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    // The wait is worked out anew on each pass, so output that arrives in pieces without a newline
    // cannot stretch the timeout.
    const int polled = ::poll(&ready, 1, remaining_ms(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Reads at most 4096 bytes per capture in one call, so a caller that wants everything has to
// repeat it: 10000 waiting bytes take three calls. False means that no bytes came, be it through a
// timeout or because an output just ended.
bool ChildProcess::Capture::pump(Capture& first, Capture& second, int wait_ms) {
  Capture* captures[2] = {&first, &second};
  // poll passes over negative descriptors: a closed capture simply takes no part.
  pollfd ready[2] = {{first.fd, POLLIN, 0}, {second.fd, POLLIN, 0}};
  int polled = 0;
  do {
    polled = ::poll(ready, 2, wait_ms);
  } while (polled < 0 && errno == EINTR);
  if (polled <= 0) return false;
  bool got = false;
  for (int i = 0; i < 2; ++i) {
    // Any event counts, not just POLLIN: a pipe whose writers are gone may report only POLLHUP,
    // and the read must still run to return 0 and close the capture.
    if (ready[i].fd < 0 || ready[i].revents == 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(ready[i].fd, chunk, sizeof chunk);
    if (n > 0) {
      captures[i]->buffer.append(chunk, static_cast<std::size_t>(n));
      got = true;
    } else if (n == 0 || errno != EINTR) {
      captures[i]->close();
    }
  }
  return got;
}

bool read_stdout_until(ChildProcess& child, std::string_view text, std::string& seen,
                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits in steps of up to a second and checks the limit only between them, so the call can
    // return about a second late.
    auto line = child.read_stdout_line(std::chrono::seconds(1));
    if (!line) continue;
    // Added before the match is tested, so seen also holds the matching line.
    seen += *line + "\n";
    if (line->find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<ProcessState> children_of(pid_t parent) {
  std::vector<ProcessState> children;
  std::error_code ec;
  // If /proc cannot be opened, ec takes the error and the loop has no entries, which gives an
  // empty result.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process directories have names of digits only, which is also what std::stol needs below.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;  // gone meanwhile
    // "<pid> (<comm>) <state> <ppid> ...": the command name may hold blanks and parentheses,
    // so the fields are those after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "12 (a) b) S 7 ..." the rest is " S 7 ...", which gives state S and parent 7.
    std::istringstream rest(line.substr(close + 1));
    ProcessState child;
    pid_t ppid = 0;
    if (!(rest >> child.state >> ppid) || ppid != parent) continue;
    child.pid = static_cast<pid_t>(std::stol(name));
    children.push_back(child);
  }
  return children;
}

std::string describe_processes(const std::vector<ProcessState>& processes) {
  std::string out;
  for (const auto& process : processes) {
    out += std::to_string(process.pid) + " (" + std::string(1, process.state) + ") ";
  }
  return out;
}

EnvChanges without_inherited_halvex_settings(EnvChanges settings) {
  static constexpr const char* kInherited[] = {"HALVEX_FAMILY_ID",
                                               "HALVEX_NODE_ID",
                                               "HALVEX_API_SOCKET",
                                               "HALVEX_STANDALONE_MODE",
                                               "HALVEX_SOVEREIGN",
                                               "HALVEX_MODE",
                                               "HALVEX_INSECURE",
                                               "HALVEX_ZRQN_ENFORCE",
                                               "HALVEX_MAX_CONNECTIONS",
                                               "HALVEX_SECURITY_SOCKET",
                                               "SECURITY_PROVIDER_SOCKET",
                                               "HALVEX_SECURITY_PROVIDER",
                                               "FERROX_SOCKET",
                                               "FAMILY_SEED",
                                               "HALVEX_FAMILY_SEED",
                                               "FERROX_FAMILY_SEED",
                                               "NEURAL_API_SOCKET",
                                               "VANTLE_BIND_MODE",
                                               "SPDLOG_LEVEL",
                                               "NOTIFY_SOCKET"};
  EnvChanges env;
  env.reserve(std::size(kInherited) + settings.size());
  // The removals come first, so a listed variable that settings also holds is removed and then set
  // again by spawn.
  for (const char* name : kInherited) env.emplace_back(name, std::nullopt);
  // Applied in order: what the test sets comes last and wins.
  env.insert(env.end(), std::make_move_iterator(settings.begin()),
             std::make_move_iterator(settings.end()));
  return env;
}

// Later entries win when spawn applies them, so settings can replace any default given here.
// HALVEX_SOCKET_DIR and FAMILY_ID are not among the removed names, but an inherited value is
// replaced because both are set here.
EnvChanges private_halvex_env(const std::filesystem::path& dir,
                              const std::filesystem::path& socket_dir, std::string family,
                              EnvChanges settings) {
  EnvChanges own = {{"HALVEX_SOCKET_DIR", socket_dir.string()},
                    {"XDG_RUNTIME_DIR", dir.string()},
                    {"XDG_DATA_HOME", (dir / "data").string()},
                    {"XDG_STATE_HOME", (dir / "state").string()},
                    {"HOME", dir.string()},
                    {"NO_COLOR", "1"},
                    {"FAMILY_ID", std::move(family)}};
  own.insert(own.end(), std::make_move_iterator(settings.begin()),
             std::make_move_iterator(settings.end()));
  return without_inherited_halvex_settings(std::move(own));
}

}  // namespace halvex::test_support
