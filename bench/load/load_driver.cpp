// bench_load: drives concurrent JSON-RPC load at a provider directly and at the same provider
// through halvex's "capability.call", and prints one Markdown table comparing the two.
//
//   bench_load --provider PATH --halvex PATH [--halvex-pid PID] [options]
//
// Each connection keeps --depth requests in flight (newline-delimited, replies matched by id)
// for --duration seconds after --warmup seconds, or until --count calls have been sent. Before
// the routed runs the provider is registered with halvex ("capability.register") as the
// capability "bench" whose operation "sign" is the provider's "crypto.sign"; the routed request is
// the capability call of that operation with the same arguments the direct request carries.
// With a pid, halvex's CPU time (utime + stime) over each routed run and its resident memory
// afterwards are reported, and --idle K opens K idle connections to halvex to report the memory
// each costs and how quickly "health" is answered meanwhile.
//
// With a pid, each routed run is followed by a short window (--syscall-window seconds, at the same
// concurrency) with `strace -c -f` attached to halvex: the system calls halvex made in it, divided
// by the routed calls answered in it. strace slows what it traces, so the window is a run of its
// own, outside the timed ones. Without strace, or where it may not attach (ptrace not permitted),
// the column shows "–" and a note says why; --no-syscalls leaves the windows out.
//
// Every call that fails (an error reply, an unknown id, a closed connection, no reply within
// --timeout seconds, a failed connect) is counted and reported.
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "core/ipc/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace bjson = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::string provider;
  std::string halvex;
  long halvex_pid = 0;
  std::vector<int> concurrency = {1, 8, 64};
  int depth = 1;
  double duration_s = 3.0;
  double warmup_s = 0.5;
  std::uint64_t count = 0;  // 0: run for the duration
  int threads = 2;
  double timeout_s = 10.0;
  std::size_t idle = 10000;
  bool register_provider = true;
  bool syscalls = true;
  double syscall_window_s = 1.0;
};

// ---- one run ----------------------------------------------------------------------------------

enum class Target { Direct, Routed };

// What a run needs to know and what its connections share.
struct RunShared {
  std::string path;
  std::string method;       // the request's method
  std::string params_text;  // the request's params, written once
  int depth = 1;
  Clock::time_point window_start;
  Clock::time_point window_end;
  bool by_count = false;
  std::atomic<std::int64_t> budget{0};  // calls left to send when running by count
  Clock::duration timeout{};
};

// One connection's tallies; merged once the run is over.
struct ConnectionTally {
  std::uint64_t ok = 0;                     // successful replies received inside the window
  std::uint64_t answered = 0;               // every reply, at any time (for CPU per call)
  std::uint64_t failed = 0;                 // failed calls, at any time
  std::vector<std::uint32_t> latencies_ns;  // of the successful replies inside the window
  std::string first_failure;
};

struct RunResult {
  std::uint64_t ok = 0;
  std::uint64_t answered = 0;
  std::uint64_t failed = 0;
  double window_s = 0;
  std::vector<std::uint32_t> latencies_ns;
  std::string first_failure;
  double cpu_s = -1;              // halvex's CPU time over the run, when measured
  double rss_mib = -1;            // halvex's resident memory after the run, when measured
  double syscalls_per_call = -1;  // from the strace window after the run, when measured
};

void note_failure(ConnectionTally& tally, std::uint64_t calls, std::string_view why) {
  tally.failed += calls;
  if (tally.first_failure.empty()) tally.first_failure = std::string(why);
}

std::string request_line(const RunShared& shared, std::uint64_t id) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line.append(std::to_string(id));
  line.append(R"(,"method":)");
  halvex::json::write_string(line, shared.method);
  line.append(R"(,"params":)");
  line.append(shared.params_text);
  line.append("}\n");
  return line;
}

bool may_send(RunShared& shared) {
  if (shared.by_count) return shared.budget.fetch_sub(1) > 0;
  return Clock::now() < shared.window_end;
}

// Reads what is available, or nothing when `limit` passes first.
asio::awaitable<std::optional<boost::system::result<std::size_t>>> read_within(
    halvex::core::ipc::IpcStream& stream, asio::mutable_buffer buffer, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto read = stream.read_some(buffer);
  auto wait = timer.async_wait(kAsTuple);
  auto outcome = co_await (std::move(read) || std::move(wait));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<void> drive_connection(RunShared& shared, ConnectionTally& tally,
                                       std::uint64_t index) {
  halvex::types::TransportEndpoint endpoint(halvex::types::UnixSocket{shared.path});
  auto connected = co_await halvex::core::ipc::connect_unix_socket(std::move(endpoint));
  if (!connected) {
    note_failure(tally, 1, fmt::format("connect: {}", connected.error().message()));
    co_return;
  }
  auto& stream = *connected;
  std::unordered_map<std::uint64_t, Clock::time_point> in_flight;
  std::uint64_t next_id = (index << 32) + 1;
  std::string outgoing;
  auto queue_request = [&] {
    const std::uint64_t id = next_id++;
    outgoing.append(request_line(shared, id));
    in_flight.emplace(id, Clock::now());
  };
  for (int i = 0; i < shared.depth && may_send(shared); ++i) queue_request();

  std::string pending;
  std::vector<char> chunk(64 * 1024);
  while (!in_flight.empty()) {
    if (!outgoing.empty()) {
      const std::array<asio::const_buffer, 1> buffers{asio::buffer(outgoing)};
      const auto written = co_await stream.write_all(buffers);
      outgoing.clear();
      if (written.error) {
        note_failure(tally, in_flight.size(), fmt::format("write: {}", written.error.message()));
        co_return;
      }
    }
    auto got = co_await read_within(stream, asio::buffer(chunk), shared.timeout);
    if (!got) {
      note_failure(tally, in_flight.size(), "no reply within the timeout");
      co_return;
    }
    if (!*got || **got == 0) {
      note_failure(tally, in_flight.size(),
                   *got ? std::string("connection closed by peer") : (*got).error().message());
      co_return;
    }
    pending.append(chunk.data(), **got);
    const auto now = Clock::now();
    std::size_t start = 0;
    for (;;) {
      const auto newline = pending.find('\n', start);
      if (newline == std::string::npos) break;
      const std::string_view line(pending.data() + start, newline - start);
      start = newline + 1;
      auto reply = halvex::json::read(line);
      const bjson::object* object = reply && reply->is_object() ? &reply->get_object() : nullptr;
      const bjson::value* id = object ? object->if_contains("id") : nullptr;
      std::uint64_t id_number = 0;
      if (id != nullptr && id->is_uint64()) id_number = id->get_uint64();
      if (id != nullptr && id->is_int64() && id->get_int64() >= 0) {
        id_number = static_cast<std::uint64_t>(id->get_int64());
      }
      const auto sent = in_flight.find(id_number);
      if (sent == in_flight.end()) {
        note_failure(tally, 1, fmt::format("reply with an unknown id: {}", line.substr(0, 200)));
        continue;
      }
      const auto sent_at = sent->second;
      in_flight.erase(sent);
      ++tally.answered;
      if (object->contains("error") || !object->contains("result")) {
        note_failure(tally, 1, fmt::format("error reply: {}", line.substr(0, 300)));
      } else if (shared.by_count || (now >= shared.window_start && now < shared.window_end)) {
        ++tally.ok;
        tally.latencies_ns.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent_at).count(),
            UINT32_MAX)));
      }
      if (may_send(shared)) queue_request();
    }
    pending.erase(0, start);
  }
  stream.close();
}

RunResult run_load(const Options& options, Target target, int connections) {
  RunShared shared;
  shared.depth = options.depth;
  shared.timeout =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeout_s));
  const std::string args = R"({"message":"aGVsbG8gd29ybGQ=","key_id":"bench-key"})";
  if (target == Target::Direct) {
    shared.path = options.provider;
    shared.method = "crypto.sign";
    shared.params_text = args;
  } else {
    shared.path = options.halvex;
    shared.method = "capability.call";
    shared.params_text = R"({"capability":"bench","operation":"sign","args":)" + args + "}";
  }
  shared.by_count = options.count > 0;
  shared.budget = static_cast<std::int64_t>(options.count);

  std::vector<ConnectionTally> tallies(static_cast<std::size_t>(connections));
  asio::io_context io(options.threads);
  const auto start = Clock::now();
  const auto warmup = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(shared.by_count ? 0.0 : options.warmup_s));
  const auto duration = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.duration_s));
  shared.window_start = start + warmup;
  shared.window_end = shared.by_count ? Clock::time_point::max() : shared.window_start + duration;
  for (int i = 0; i < connections; ++i) {
    asio::co_spawn(io,
                   drive_connection(shared, tallies[static_cast<std::size_t>(i)],
                                    static_cast<std::uint64_t>(i)),
                   asio::detached);
  }
  std::vector<std::thread> pool;
  for (int i = 1; i < options.threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& thread : pool) thread.join();
  const auto end = Clock::now();

  RunResult result;
  result.window_s = std::chrono::duration<double>(
                        shared.by_count ? end - start : shared.window_end - shared.window_start)
                        .count();
  for (auto& tally : tallies) {
    result.ok += tally.ok;
    result.answered += tally.answered;
    result.failed += tally.failed;
    result.latencies_ns.insert(result.latencies_ns.end(), tally.latencies_ns.begin(),
                               tally.latencies_ns.end());
    if (result.first_failure.empty()) result.first_failure = tally.first_failure;
  }
  std::sort(result.latencies_ns.begin(), result.latencies_ns.end());
  return result;
}

// ---- one exchange, for set-up and probes ------------------------------------------------------

// Why an exchange failed. A record of its own: a bare text would also convert to a JSON value.
struct Failure {
  std::string text;
};
using Reply = boost::system::result<bjson::value, Failure>;

asio::awaitable<Reply> exchange(std::string path, std::string line) {
  halvex::types::TransportEndpoint endpoint(halvex::types::UnixSocket{path});
  auto connected = co_await halvex::core::ipc::connect_unix_socket(std::move(endpoint));
  if (!connected)
    co_return Failure{fmt::format("connect to {}: {}", path, connected.error().message())};
  auto& stream = *connected;
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(line)};
  const auto written = co_await stream.write_all(buffers);
  if (written.error) co_return Failure{fmt::format("write: {}", written.error.message())};
  std::string reply;
  std::vector<char> chunk(16 * 1024);
  while (reply.find('\n') == std::string::npos) {
    auto got = co_await read_within(stream, asio::buffer(chunk), 10s);
    if (!got) co_return Failure{"no reply within 10 s"};
    if (!*got || **got == 0) co_return Failure{"connection closed before the reply"};
    reply.append(chunk.data(), **got);
  }
  auto value = halvex::json::read(std::string_view(reply).substr(0, reply.find('\n')));
  if (!value) co_return Failure{fmt::format("unreadable reply: {}", value.error().message)};
  stream.close();
  co_return std::move(*value);
}

Reply call_once(const std::string& path, std::string line) {
  asio::io_context io;
  std::optional<Reply> outcome;
  asio::co_spawn(io, exchange(path, std::move(line)), [&](std::exception_ptr failure, auto value) {
    if (failure) {
      outcome = Failure{"exception in the exchange"};
    } else {
      outcome = std::move(value);
    }
  });
  io.run();
  return std::move(*outcome);
}

// ---- halvex's process figures -----------------------------------------------------------------

// utime + stime of the whole process, in seconds; negative when it cannot be read.
double process_cpu_seconds(long pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold spaces: fields are counted after its end.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // Field 3 (state) is the first after the name; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// VmRSS in KiB; negative when it cannot be read.
double process_rss_kib(long pid) {
  std::ifstream file(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
  }
  return -1;
}

// ---- system calls per routed call ------------------------------------------------------------

// The strace on PATH, empty when there is none.
std::string find_strace() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/strace";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

// The "calls" of the "total" line of an `strace -c` summary; negative when there is none.
double strace_total_calls(const std::string& summary_path) {
  std::ifstream file(summary_path);
  std::string line;
  double total = -1;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    // "% time  seconds  usecs/call  calls  [errors]  total"
    if (words.size() >= 5 && words.back() == "total") total = std::atof(words[3].c_str());
  }
  return total;
}

// One strace attached to a process, counting its system calls (and its threads') until stopped.
class SyscallCounter {
 public:
  SyscallCounter() = default;
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;
  ~SyscallCounter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
    if (!summary_.empty()) ::unlink(summary_.c_str());
  }

  // Starts strace on `pid` and waits until it has attached; otherwise says why not.
  std::optional<std::string> attach(const std::string& strace, long pid) {
    const char* tmp = std::getenv("TMPDIR");
    std::string summary_template =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/halvex-bench-strace.XXXXXX";
    const int summary_fd = ::mkstemp(summary_template.data());
    if (summary_fd < 0)
      return fmt::format("no file for strace's summary: {}", std::strerror(errno));
    ::close(summary_fd);
    summary_ = summary_template;
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return fmt::format("pipe: {}", std::strerror(errno));
    const std::string pid_text = std::to_string(pid);
    std::vector<const char*> argv = {strace.c_str(),   "-c",   "-f", "-p", pid_text.c_str(), "-o",
                                     summary_.c_str(), nullptr};
    pid_ = ::fork();
    if (pid_ < 0) {
      ::close(err[0]);
      ::close(err[1]);
      return fmt::format("fork: {}", std::strerror(errno));
    }
    if (pid_ == 0) {
      // strace detaches and writes its summary on SIGINT, which must reach it as it expects.
      ::signal(SIGINT, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::dup2(err[1], STDERR_FILENO);
      ::execv(argv[0], const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(err[1]);
    stderr_fd_ = err[0];
    // strace says "Process N attached" once it holds every thread; anything else is its refusal.
    const auto deadline = Clock::now() + 10s;
    std::string said;
    for (;;) {
      if (said.find("attached") != std::string::npos) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::string("strace did not attach within 10 s");
      pollfd ready{stderr_fd_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      char chunk[1024];
      const ssize_t got = polled > 0 ? ::read(stderr_fd_, chunk, sizeof chunk) : 0;
      if (got > 0) {
        said.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      if (polled == 0) continue;
      // strace ended without attaching: its first line says why.
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
      std::string why = said.substr(0, said.find('\n'));
      if (why.rfind("strace: ", 0) == 0) why.erase(0, 8);
      return why.empty() ? std::string("strace ended without attaching") : "strace: " + why;
    }
  }

  // Stops strace (it detaches and writes its summary on SIGINT); the system calls it counted,
  // negative when it left no summary.
  double stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGINT);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return strace_total_calls(summary_);
  }

 private:
  pid_t pid_ = 0;
  int stderr_fd_ = -1;
  std::string summary_;
};

// ---- idle connections -------------------------------------------------------------------------

struct IdleResult {
  std::size_t asked = 0;
  std::size_t attempted = 0;
  std::size_t opened = 0;
  std::size_t held = 0;  // still open when measured
  std::string limit_note;
  double rss_before_kib = -1;
  double rss_after_kib = -1;
  std::vector<double> health_ms;
  std::uint64_t health_failed = 0;
  std::string first_failure;
};

// The soft descriptor limit raised to the hard one; the number of descriptors now usable.
std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
}

asio::awaitable<void> open_idle(std::string path, std::vector<halvex::core::ipc::IpcStream>& held,
                                std::size_t& next, std::size_t total, IdleResult& result) {
  while (next < total) {
    ++next;
    halvex::types::TransportEndpoint endpoint(halvex::types::UnixSocket{path});
    auto connected = co_await halvex::core::ipc::connect_unix_socket(std::move(endpoint));
    if (!connected) {
      if (result.first_failure.empty()) result.first_failure = connected.error().message();
      continue;
    }
    held.push_back(std::move(*connected));
  }
}

IdleResult idle_connections(const Options& options) {
  IdleResult result;
  result.asked = options.idle;
  // Room for the driver's own descriptors and the probes made while the connections are open.
  constexpr std::size_t kReserve = 64;
  const std::size_t usable = raise_descriptor_limit();
  result.attempted = options.idle;
  if (usable < options.idle + kReserve) {
    result.attempted = usable > kReserve ? usable - kReserve : 0;
    result.limit_note = fmt::format("descriptor limit {} allows only {}", usable, result.attempted);
  }
  result.rss_before_kib = process_rss_kib(options.halvex_pid);

  // The context outlives the streams opened on it.
  asio::io_context io;
  std::vector<halvex::core::ipc::IpcStream> held;
  held.reserve(result.attempted);
  std::size_t next = 0;
  // A bounded number of connects at a time, so the listener's backlog is not the measure.
  for (int i = 0; i < 64; ++i) {
    asio::co_spawn(io, open_idle(options.halvex, held, next, result.attempted, result),
                   asio::detached);
  }
  io.run();
  result.opened = held.size();
  // Let halvex take up every connection it was offered before its memory is read.
  std::this_thread::sleep_for(1500ms);
  result.rss_after_kib = process_rss_kib(options.halvex_pid);

  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    auto reply = call_once(options.halvex, R"({"jsonrpc":"2.0","id":1,"method":"health"})"
                                           "\n");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!reply || !reply->is_object() || reply->get_object().contains("error")) {
      ++result.health_failed;
      if (result.first_failure.empty()) {
        result.first_failure =
            reply ? halvex::json::to_text(*reply) : std::string("health: ") + reply.error().text;
      }
      continue;
    }
    result.health_ms.push_back(ms);
  }
  std::sort(result.health_ms.begin(), result.health_ms.end());

  // A connection the server closed reads as the end of the stream; an open one has nothing.
  for (auto& stream : held) {
    char byte = 0;
    const auto got = ::recv(stream.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++result.held;
  }
  for (auto& stream : held) stream.close();
  return result;
}

// ---- report -----------------------------------------------------------------------------------

double percentile_us(const std::vector<std::uint32_t>& sorted, double q) {
  if (sorted.empty()) return std::nan("");
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1] / 1000.0;
}

std::string number(double value, int decimals = 0) {
  if (std::isnan(value) || value < 0) return "–";
  return fmt::format("{:.{}f}", value, decimals);
}

std::string ratio(double a, double b) {
  if (std::isnan(a) || std::isnan(b) || b <= 0) return "–";
  return fmt::format("{:.2f}", a / b);
}

std::string latency_cell(const RunResult& run) {
  const auto& l = run.latencies_ns;
  const int decimals = percentile_us(l, 0.5) < 100 ? 1 : 0;
  return fmt::format("{} / {} / {}", number(percentile_us(l, 0.5), decimals),
                     number(percentile_us(l, 0.99), decimals),
                     number(percentile_us(l, 0.999), decimals));
}

double calls_per_second(const RunResult& run) {
  return run.window_s > 0 ? static_cast<double>(run.ok) / run.window_s : std::nan("");
}

void print_table(const Options& options, const std::vector<int>& levels,
                 const std::vector<RunResult>& direct, const std::vector<RunResult>& routed) {
  fmt::print(
      "| conns × in flight | direct calls/s | routed calls/s | routed/direct calls/s | direct "
      "p50 / p99 / p999 µs | routed p50 / p99 / p999 µs | routed/direct p50 / p99 / p999 | "
      "halvex CPU µs/routed call | ≙ routed calls/s per core | halvex syscalls/routed call | "
      "halvex RSS MiB | failed direct / routed |\n");
  fmt::print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const auto& d = direct[i];
    const auto& r = routed[i];
    double cpu_us = std::nan("");
    if (r.cpu_s >= 0 && r.answered > 0) cpu_us = r.cpu_s * 1e6 / static_cast<double>(r.answered);
    const auto& dl = d.latencies_ns;
    const auto& rl = r.latencies_ns;
    fmt::print(
        "| {} × {} | {} | {} | {} | {} | {} | {} / {} / {} | {} | {} | {} | {} | {} / {} |\n",
        levels[i], options.depth, number(calls_per_second(d)), number(calls_per_second(r)),
        ratio(calls_per_second(r), calls_per_second(d)), latency_cell(d), latency_cell(r),
        ratio(percentile_us(rl, 0.5), percentile_us(dl, 0.5)),
        ratio(percentile_us(rl, 0.99), percentile_us(dl, 0.99)),
        ratio(percentile_us(rl, 0.999), percentile_us(dl, 0.999)), number(cpu_us, 1),
        std::isnan(cpu_us) || cpu_us <= 0 ? std::string("–") : number(1e6 / cpu_us),
        number(r.syscalls_per_call, 1), number(r.rss_mib, 1), d.failed, r.failed);
  }
}

void print_idle(const IdleResult& idle) {
  const double growth = idle.rss_after_kib - idle.rss_before_kib;
  const double per_connection =
      idle.held > 0 ? growth * 1024.0 / static_cast<double>(idle.held) : std::nan("");
  std::string health = "–";
  if (!idle.health_ms.empty()) {
    const auto& h = idle.health_ms;
    health = fmt::format("{:.2f} / {:.2f}", h[h.size() / 2], h.back());
  }
  fmt::print(
      "\n| idle connections asked / opened / held | halvex RSS before → after MiB | RSS growth per "
      "held connection KiB | `health` while open, p50 / max ms | health failed |\n");
  fmt::print("|---|---:|---:|---:|---:|\n");
  fmt::print("| {} / {} / {} | {} → {} | {} | {} | {} |\n", idle.asked, idle.opened, idle.held,
             number(idle.rss_before_kib / 1024.0, 1), number(idle.rss_after_kib / 1024.0, 1),
             number(per_connection / 1024.0, 1), health, idle.health_failed);
  if (!idle.limit_note.empty()) fmt::print("\nNote: {}.\n", idle.limit_note);
  if (idle.rss_after_kib < 0) {
    fmt::print(
        "\nNote: halvex was gone before its memory could be read again: it exited during "
        "the idle-connection run.\n");
  }
  if (!idle.first_failure.empty()) {
    fmt::print(stderr, "bench_load: idle connections: first failure: {}\n", idle.first_failure);
  }
}

// ---- command line -----------------------------------------------------------------------------

int usage() {
  fmt::print(stderr,
             "usage: bench_load --provider PATH --halvex PATH [--halvex-pid PID]\n"
             "       [--concurrency 1,8,64] [--depth N] [--duration SECONDS] [--warmup SECONDS]\n"
             "       [--count N] [--threads N] [--timeout SECONDS] [--idle K] [--no-register]\n"
             "       [--syscall-window SECONDS] [--no-syscalls]\n");
  return 2;
}

std::optional<std::vector<int>> parse_levels(std::string_view text) {
  std::vector<int> levels;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string item(text.substr(0, comma));
    const int level = std::atoi(item.c_str());
    if (level <= 0) return std::nullopt;
    levels.push_back(level);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (levels.empty()) return std::nullopt;
  return levels;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--no-register") {
      options.register_provider = false;
    } else if (arg == "--no-syscalls") {
      options.syscalls = false;
    } else if (!has_value) {
      return usage();
    } else if (arg == "--provider") {
      options.provider = argv[++i];
    } else if (arg == "--halvex") {
      options.halvex = argv[++i];
    } else if (arg == "--halvex-pid") {
      options.halvex_pid = std::atol(argv[++i]);
    } else if (arg == "--concurrency") {
      auto levels = parse_levels(argv[++i]);
      if (!levels) return usage();
      options.concurrency = *levels;
    } else if (arg == "--depth") {
      options.depth = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--duration") {
      options.duration_s = std::atof(argv[++i]);
    } else if (arg == "--warmup") {
      options.warmup_s = std::max(0.0, std::atof(argv[++i]));
    } else if (arg == "--count") {
      options.count = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--threads") {
      options.threads = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--timeout") {
      options.timeout_s = std::atof(argv[++i]);
    } else if (arg == "--idle") {
      options.idle = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--syscall-window") {
      options.syscall_window_s = std::atof(argv[++i]);
      if (options.syscall_window_s <= 0) return usage();
    } else {
      return usage();
    }
  }
  if (options.provider.empty() || options.halvex.empty()) return usage();
  if (options.count == 0 && options.duration_s <= 0) return usage();

  if (options.register_provider) {
    std::string params;
    params.append(R"({"capability":"bench","vantle":"benchprov","socket":)");
    halvex::json::write_string(params, options.provider);
    params.append(R"(,"semantic_mappings":{"sign":"crypto.sign"}})");
    auto reply = call_once(
        options.halvex,
        R"({"jsonrpc":"2.0","id":1,"method":"capability.register","params":)" + params + "}\n");
    if (!reply || !reply->is_object() || reply->get_object().contains("error")) {
      fmt::print(stderr, "bench_load: registering the provider with halvex failed: {}\n",
                 reply ? halvex::json::to_text(*reply) : reply.error().text);
      return 1;
    }
  }

  std::vector<RunResult> direct;
  std::vector<RunResult> routed;
  std::uint64_t failures = 0;
  // Why the system calls are not counted; set at the first row that cannot count them.
  std::string syscalls_note;
  std::string strace;
  if (!options.syscalls) {
    syscalls_note = "left out (--no-syscalls)";
  } else if (options.halvex_pid > 0) {
    strace = find_strace();
    if (strace.empty()) syscalls_note = "strace is not installed";
  }
  // The strace window: a routed run of its own, by duration, right after the timed one.
  Options window = options;
  window.count = 0;
  window.warmup_s = 0;
  window.duration_s = options.syscall_window_s;
  for (const int level : options.concurrency) {
    direct.push_back(run_load(options, Target::Direct, level));
    const double cpu_before = options.halvex_pid > 0 ? process_cpu_seconds(options.halvex_pid) : -1;
    routed.push_back(run_load(options, Target::Routed, level));
    if (options.halvex_pid > 0) {
      const double cpu_after = process_cpu_seconds(options.halvex_pid);
      if (cpu_before >= 0 && cpu_after >= 0) routed.back().cpu_s = cpu_after - cpu_before;
      const double rss = process_rss_kib(options.halvex_pid);
      if (rss >= 0) routed.back().rss_mib = rss / 1024.0;
    }
    if (!strace.empty() && syscalls_note.empty()) {
      SyscallCounter counter;
      if (auto refused = counter.attach(strace, options.halvex_pid)) {
        syscalls_note = *refused;
      } else {
        const auto traced = run_load(window, Target::Routed, level);
        const double calls = counter.stop();
        if (calls < 0) {
          syscalls_note = "strace left no summary";
        } else if (traced.answered > 0) {
          routed.back().syscalls_per_call = calls / static_cast<double>(traced.answered);
        }
        failures += traced.failed;
        if (!traced.first_failure.empty()) {
          fmt::print(stderr,
                     "bench_load: routed under strace at {} connections: {} failed, first: {}\n",
                     level, traced.failed, traced.first_failure);
        }
      }
    }
    for (const auto* run : {&direct.back(), &routed.back()}) {
      failures += run->failed;
      if (!run->first_failure.empty()) {
        fmt::print(stderr, "bench_load: {} at {} connections: {} failed, first: {}\n",
                   run == &direct.back() ? "direct" : "routed", level, run->failed,
                   run->first_failure);
      }
    }
  }
  print_table(options, options.concurrency, direct, routed);
  if (!syscalls_note.empty()) {
    fmt::print("\nNote: halvex syscalls/routed call not measured: {}.\n", syscalls_note);
  }

  if (options.idle > 0 && options.halvex_pid > 0) {
    const auto idle = idle_connections(options);
    failures += idle.health_failed;
    print_idle(idle);
  }
  std::fflush(stdout);
  return failures == 0 ? 0 : 3;
}
