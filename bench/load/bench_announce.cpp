// bench_announce: what one large "vantle.announce" costs a running halvex, and whether halvex goes
// on answering other connections while it runs.
//
//   bench_announce --halvex PATH --prefill N
//   bench_announce --halvex PATH [--hints N] [--capabilities N] [--store TEXT] [--timeout SECONDS]
//
// With --prefill it announces N cost hints, 5,000 to an announcement, each announcement for a
// vantle of its own, so that halvex's routing weight store holds N more weights (and its file
// does, once halvex has written them), and prints how long that took.
//
// Otherwise it sends two announcements, one after the other: a vantle with --hints cost hints
// (30,000 unless told), then one with --capabilities capabilities (15,000 unless told). While
// each runs, a second thread opens one new connection after another and asks each "health". One
// Markdown row per announcement: its entries and bytes, the time until its answer, the time per
// entry, how many "health" answers came while it ran and the longest any of those waited.
// --store names the store in the rows (for example "empty" or "50,000 weights").
#include "base/json/read.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPrefillPerAnnouncement = 5'000;

struct Options {
  std::string halvex;
  std::size_t prefill = 0;
  std::size_t hints = 30'000;
  std::size_t capabilities = 15'000;
  std::string store = "–";
  std::chrono::seconds timeout{900};
};

// One blocking connection to halvex's Unix socket that reads newline-ended answers.
class Connection {
 public:
  static std::optional<Connection> open(const std::string& path, std::string& why) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = std::strerror(errno);
      return std::nullopt;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
      ::close(fd);
      why = "socket path too long";
      return std::nullopt;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      why = std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    return Connection(fd);
  }
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line, without its newline; none when the peer closed first or `limit` passed.
  std::optional<std::string> read_line(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd ready{fd_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 1'000)));
      if (polled < 0 && errno == EINTR) continue;
      if (polled < 0) return std::nullopt;
      if (polled == 0) continue;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  explicit Connection(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buffer_;
};

std::string request_line(std::string_view method, std::string_view params_text) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{}}})"
                     "\n",
                     method, params_text);
}

// {"vantle":…,"socket":…,"cost_hints":{"…":…}} with `count` hints named after `prefix`.
std::string hints_params(const std::string& vantle, std::string_view prefix, std::size_t first,
                         std::size_t count) {
  std::string out = fmt::format(
      R"({{"vantle":"{}","socket":"/nonexistent/{}.sock","cost_hints":{{)", vantle, vantle);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back(',');
    fmt::format_to(std::back_inserter(out), R"("{}.cost_hint.{:07d}":{}.5)", prefix, first + i,
                   (first + i) % 10);
  }
  out.append("}}");
  return out;
}

// {"vantle":…,"socket":…,"capabilities":["…",…]} with `count` capabilities.
std::string capabilities_params(const std::string& vantle, std::size_t count) {
  std::string out = fmt::format(
      R"({{"vantle":"{}","socket":"/nonexistent/{}.sock","capabilities":[)", vantle, vantle);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back(',');
    fmt::format_to(std::back_inserter(out), R"("cap{:06d}")", i);
  }
  out.append("]}");
  return out;
}

// Sends one request on a connection of its own and waits for its answer; the answer's "result",
// or none with the reason in `why`.
std::optional<boost::json::value> ask(const Options& options, const std::string& line,
                                      std::string& why) {
  auto connection = Connection::open(options.halvex, why);
  if (!connection) return std::nullopt;
  if (!connection->send(line)) {
    why = "send failed";
    return std::nullopt;
  }
  const auto answer = connection->read_line(options.timeout);
  if (!answer) {
    why = "no answer";
    return std::nullopt;
  }
  auto parsed = halvex::json::read(*answer);
  if (!parsed || !parsed->is_object()) {
    why = "unreadable answer";
    return std::nullopt;
  }
  if (const auto* result = parsed->as_object().if_contains("result")) return *result;
  why = *answer;
  return std::nullopt;
}

// "health" asked on a new connection, one after another, until stopped; each answer's send and
// answer times.
class HealthProbe {
 public:
  struct Answer {
    Clock::time_point sent;
    Clock::time_point answered;
  };

  explicit HealthProbe(const Options& options)
      : thread_([this, path = options.halvex, limit = options.timeout] { run(path, limit); }) {}
  HealthProbe(const HealthProbe&) = delete;
  HealthProbe& operator=(const HealthProbe&) = delete;
  ~HealthProbe() { stop(); }

  // Waits for the probe in flight to end and hands back every answer.
  std::vector<Answer> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return answers_;
  }
  std::size_t failed() const { return failed_; }

 private:
  void run(const std::string& path, Clock::duration limit) {
    const std::string line = request_line("health", "{}");
    while (!stop_) {
      const auto sent = Clock::now();
      std::string why;
      auto connection = Connection::open(path, why);
      if (!connection || !connection->send(line) || !connection->read_line(limit)) {
        ++failed_;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      answers_.push_back({sent, Clock::now()});
    }
  }

  std::atomic<bool> stop_{false};
  std::vector<Answer> answers_;
  std::atomic<std::size_t> failed_{0};
  std::thread thread_;
};

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Sends one announcement with "health" asked meanwhile and prints its row; false on failure.
bool measure(const Options& options, std::string_view kind, std::size_t entries,
             const std::string& params) {
  const std::string line = request_line("vantle.announce", params);
  std::string why;
  // The server answers before the announcement goes: a server still starting (its socket bound,
  // its accept loop not yet running) is not part of the measurement.
  if (!ask(options, request_line("health", "{}"), why)) {
    fmt::print(stderr, "bench_announce: health before the announcement failed: {}\n", why);
    return false;
  }
  HealthProbe probe(options);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto sent = Clock::now();
  const auto result = ask(options, line, why);
  const auto answered = Clock::now();
  const auto health = probe.stop();
  if (!result) {
    fmt::print(stderr, "bench_announce: the announcement with {} {} failed: {}\n", entries, kind,
               why);
    return false;
  }
  std::size_t during = 0;
  double longest_ms = 0;
  for (const auto& answer : health) {
    if (answer.answered < sent || answer.sent > answered) continue;
    if (answer.answered <= answered) ++during;
    longest_ms = std::max(longest_ms, ms_between(answer.sent, answer.answered));
  }
  const double total_ms = ms_between(sent, answered);
  fmt::print("| {} {} | {} | {:.1f} KiB | {:.0f} | {:.2f} | {} | {:.1f} | {} |\n", entries, kind,
             options.store, static_cast<double>(line.size()) / 1024.0, total_ms,
             total_ms * 1000.0 / static_cast<double>(entries), during, longest_ms, probe.failed());
  return true;
}

int prefill(const Options& options) {
  const auto started = Clock::now();
  for (std::size_t first = 0; first < options.prefill; first += kPrefillPerAnnouncement) {
    const std::size_t count = std::min(kPrefillPerAnnouncement, options.prefill - first);
    const std::string vantle = fmt::format("prefill-{}", first / kPrefillPerAnnouncement);
    std::string why;
    const auto line =
        request_line("vantle.announce", hints_params(vantle, "prefill", first, count));
    if (!ask(options, line, why)) {
      fmt::print(stderr, "bench_announce: prefill announcement of {} failed: {}\n", vantle, why);
      return 1;
    }
  }
  fmt::print("Prefilled {} weights in {:.1f} s\n", options.prefill,
             ms_between(started, Clock::now()) / 1000.0);
  return 0;
}

int usage() {
  fmt::print(stderr,
             "usage: bench_announce --halvex PATH --prefill N\n"
             "       bench_announce --halvex PATH [--hints N] [--capabilities N] [--store TEXT]"
             " [--timeout SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (arg == "--halvex") {
      options.halvex = value;
    } else if (arg == "--prefill") {
      options.prefill = std::strtoull(value, nullptr, 10);
    } else if (arg == "--hints") {
      options.hints = std::strtoull(value, nullptr, 10);
    } else if (arg == "--capabilities") {
      options.capabilities = std::strtoull(value, nullptr, 10);
    } else if (arg == "--store") {
      options.store = value;
    } else if (arg == "--timeout") {
      options.timeout = std::chrono::seconds(std::strtoull(value, nullptr, 10));
    } else {
      return usage();
    }
  }
  if (options.halvex.empty()) return usage();
  if (options.prefill > 0) return prefill(options);

  bool ok = true;
  if (options.hints > 0) {
    ok = measure(options, "cost hints", options.hints,
                 hints_params("bench-hints", "bench", 0, options.hints)) &&
         ok;
  }
  if (options.capabilities > 0) {
    ok = measure(options, "capabilities", options.capabilities,
                 capabilities_params("bench-capabilities", options.capabilities)) &&
         ok;
  }
  return ok ? 0 : 1;
}
