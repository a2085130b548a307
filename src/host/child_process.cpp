/*
 * Starts programs with posix_spawn and follows them until they are reaped. The spawn method turns
 * each of the three stream choices into a plan, replays the plans as file actions in the child,
 * then moves the output read ends and the pidfd into the handle. From then on pid_ and status_
 * carry the state: try_reap and wait fill status_, and send_signal and abandon consult it so that
 * a pid already given back to the kernel is not used again. ExitStatus decodes the raw wait status
 * kept there.
 */
#include "host/child_process.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace halvex::host {
namespace {

// Takes the number instead of reading errno, because posix_spawn returns its error while the other
// calls here leave theirs in errno.
base::ErrorChain os_error(int error) {
  return base::ErrorChain::from_io(
      boost::system::error_code(error, boost::system::system_category()));
}

// The descriptor that the child's stream is made from, and whether the parent keeps a read end.
struct StreamPlan {
  UniqueFd child_end;   // dup2'ed onto the child's stream; closed in the parent after the start
  UniqueFd parent_end;  // the read end of a pipe
  // Looked at once inherit is false: when set, the stream is opened on /dev/null in the child,
  // otherwise child_end must hold a descriptor.
  bool null_device = false;
  bool inherit = true;
};

// `output` is true for stdout and stderr and picks which pipe end goes to the child. A pipe or
// descriptor copy that cannot be made is returned as an error and stops the start, unlike a file
// that cannot be opened.
base::Result<StreamPlan> plan_stream(const Stdio& stdio, bool output) {
  StreamPlan plan;
  if (std::holds_alternative<StdioInherit>(stdio)) return plan;
  plan.inherit = false;
  if (std::holds_alternative<StdioNull>(stdio)) {
    plan.null_device = true;
    return plan;
  }
  if (std::holds_alternative<StdioPipe>(stdio)) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
    // An output pipe is read by halvex; an input pipe would be written by it.
    plan.parent_end = UniqueFd(output ? fds[0] : fds[1]);
    plan.child_end = UniqueFd(output ? fds[1] : fds[0]);
    return plan;
  }
  if (const auto* given = std::get_if<StdioDescriptor>(&stdio)) {
    // A copy of its own, so that the caller's stays the caller's to close.
    const int fd = ::fcntl(given->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return os_error(errno);
    plan.child_end = UniqueFd(fd);
    return plan;
  }
  const auto& file = std::get<StdioFile>(stdio);
  auto opened = base::open_outside_file_for_writing(file.path, file.rules);
  if (!opened) {
    plan.null_device = true;
  } else {
    plan.child_end = std::move(*opened);
  }
  return plan;
}

// Null for a number without a label, such as a real-time signal; describe then prints the number
// alone. SIGIO and SIGPOLL share one number on Linux, so a second label for it would not compile.
const char* signal_name(int signal) {
  switch (signal) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGTERM:
      return "SIGTERM";
    case SIGSTKFLT:
      return "SIGSTKFLT";
    case SIGCHLD:
      return "SIGCHLD";
    case SIGCONT:
      return "SIGCONT";
    case SIGSTOP:
      return "SIGSTOP";
    case SIGTSTP:
      return "SIGTSTP";
    case SIGTTIN:
      return "SIGTTIN";
    case SIGTTOU:
      return "SIGTTOU";
    case SIGURG:
      return "SIGURG";
    case SIGXCPU:
      return "SIGXCPU";
    case SIGXFSZ:
      return "SIGXFSZ";
    case SIGVTALRM:
      return "SIGVTALRM";
    case SIGPROF:
      return "SIGPROF";
    case SIGWINCH:
      return "SIGWINCH";
    case SIGIO:
      return "SIGIO";
    case SIGPWR:
      return "SIGPWR";
    case SIGSYS:
      return "SIGSYS";
    default:
      return nullptr;
  }
}

}  // namespace

// The exit test is needed as well: a child killed by signal 9 has raw status 9, whose exit code
// bits are 0, so WEXITSTATUS alone would report success.
bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

// The code is the second byte of the status on Linux: raw 768 (0x300) gives 3.
std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

// Raw 139 is 0x8b: the low seven bits are signal 11 and the bit 0x80 marks a core dump. A stopped
// child's status, such as 0x137f, is neither an exit nor a death by signal and reaches the last
// line.
std::string ExitStatus::describe() const {
  if (WIFEXITED(raw)) return fmt::format("exit status: {}", WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    const int number = WTERMSIG(raw);
    std::string text = fmt::format("signal: {}", number);
    if (const char* name = signal_name(number)) text += fmt::format(" ({})", name);
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {} {:#x}", raw, raw);
}

// With A=1 and B=2 in the environment, the overrides (A, none), (C, 3), (A, 4) give A=4, B=2, C=3:
// a removed name keeps its place in the list and is left out only if its final value is none.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides) {
  // Kept in the order of first appearance, so that the child sees halvex's own order.
  std::vector<std::string> names;
  std::map<std::string, std::optional<std::string>> values;
  const auto set = [&](std::string name, std::optional<std::string> value) {
    // Passing lvalues makes try_emplace copy both, so either can still be moved from below.
    auto [it, inserted] = values.try_emplace(name, value);
    if (inserted) {
      names.push_back(std::move(name));
    } else {
      it->second = std::move(value);
    }
  };
  // environ itself can be null, for example after clearenv.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The first "=" ends the name, so "A=b=c" is the name A with the value "b=c".
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    set(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  for (const auto& [name, value] : overrides) set(name, value);
  std::vector<std::string> env;
  env.reserve(names.size());
  for (const auto& name : names) {
    const auto& value = values.at(name);
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

base::Result<ChildProcess> ChildProcess::spawn(const ChildLaunch& launch) {
  // The plans last until return: the child ends must be open during posix_spawn, and closing the
  // parent's copies afterwards lets a pipe's reader see end of file once the child side is closed.
  // An early return closes what earlier streams opened.
  StreamPlan plans[3];
  const Stdio* stdios[3] = {&launch.stdin_, &launch.stdout_, &launch.stderr_};
  for (int stream = 0; stream < 3; ++stream) {
    auto plan = plan_stream(*stdios[stream], stream != 0);
    if (!plan) return plan.error();
    plans[stream] = std::move(*plan);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int stream = 0; stream < 3; ++stream) {
    const StreamPlan& plan = plans[stream];
    if (plan.inherit) continue;
    if (plan.null_device) {
      posix_spawn_file_actions_addopen(&actions, stream, "/dev/null",
                                       stream == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      // dup2 clears close-on-exec on the child's copy only.
      posix_spawn_file_actions_adddup2(&actions, plan.child_end.get(), stream);
    }
  }
  if (launch.working_directory) {
    // File actions run in the order added and before the exec, so a relative program path would be
    // looked up from this directory.
    posix_spawn_file_actions_addchdir_np(&actions, launch.working_directory->c_str());
  }

  // The child starts with no blocked signals and SIGPIPE at its default, whatever halvex's own
  // threads have set up: an ignored disposition would otherwise survive the exec.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without these flags posix_spawn ignores the mask and the default set stored above.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = launch.program.string();
  std::vector<std::string> argv_texts;
  argv_texts.reserve(launch.args.size() + 1);
  argv_texts.push_back(program);
  argv_texts.insert(argv_texts.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings, so argv_texts must not grow or change between here and the
  // posix_spawn call.
  for (auto& text : argv_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  // A copy, because envp needs writable char pointers and `launch` is const.
  std::vector<std::string> env_texts = launch.env;
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return os_error(rc);

  ChildProcess child;
  child.pid_ = pid;
  child.stdout_ = std::move(plans[1].parent_end);
  child.stderr_ = std::move(plans[2].parent_end);
  // The pid stays ours until it is reaped, so the descriptor cannot name another process.
  // pidfd_open makes it close-on-exec.
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  // A failure here is not an error of the start: the child is running, and try_reap and wait need
  // just its pid.
  if (pidfd >= 0) child.pidfd_ = UniqueFd(static_cast<int>(pidfd));
  return child;
}

base::Result<void> ChildProcess::startable(const std::filesystem::path& program) {
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0) return os_error(errno);
  // What the exec answers for a directory or another kind of file, and for one without the
  // execute permission.
  if (!S_ISREG(info.st_mode)) return os_error(EACCES);
  // Comes after the file type test because a directory with search permission would pass access
  // too.
  if (::access(program.c_str(), X_OK) != 0) return os_error(errno);
  return {};
}

// Setting the other pid to -1 keeps the moved-from handle's destructor from reaping the child that
// now belongs here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::move(other.status_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  // On self-assignment abandon would let go of the very child being kept.
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::move(other.status_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { abandon(); }

void ChildProcess::abandon() {
  // A child that still writes to a closed pipe gets SIGPIPE, which spawn has reset to its default.
  stdout_.reset();
  stderr_.reset();
  pidfd_.reset();
  if (pid_ > 0 && !status_) {
    auto reaped = try_reap();
    // The outer test is for an error, the inner one for a status. After an error there is nothing
    // to wait for, and a child that has just been reaped needs no thread.
    if (reaped && !*reaped) {
      // Still running: someone must collect its status when it ends, or it stays a zombie.
      std::thread([pid = pid_] {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
  pid_ = -1;
  status_.reset();
}

// After reaping, the number may belong to another process. A child that has ended but is not yet
// reaped still accepts a signal, so true does not prove that it is running.
bool ChildProcess::send_signal(int signal) {
  if (pid_ <= 0 || status_) return false;
  return ::kill(pid_, signal) == 0;
}

base::Result<std::optional<ExitStatus>> ChildProcess::try_reap() {
  // A second waitpid on a reaped child would fail, so the stored status answers.
  if (status_) return status_;
  if (pid_ <= 0) return base::ErrorChain::because("no child process");
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = ExitStatus{raw};
      return status_;
    }
    // With WNOHANG, 0 means still running, which is an empty optional and not an error.
    if (done == 0) return std::optional<ExitStatus>();
    if (errno == EINTR) continue;
    return os_error(errno);
  }
}

// Shares status_ with try_reap, so either may be called after the other; only an interrupted
// waitpid is retried.
base::Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return base::ErrorChain::because("no child process");
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, 0);
    if (done == pid_) {
      status_ = ExitStatus{raw};
      return *status_;
    }
    if (errno == EINTR) continue;
    return os_error(errno);
  }
}

}  // namespace halvex::host
