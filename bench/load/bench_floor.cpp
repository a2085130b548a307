// bench_floor: the least a router of capability calls can cost, to measure halvex against.
//
//   bench_floor --socket PATH [--loops N] [--coroutines]
//
// It answers the two methods `bench_load` sends to halvex, on a Unix socket, and nothing else:
//   "capability.register"  keeps the capability's socket and its operations' methods
//   "capability.call"      forwards the call's args to the provider as the operation's method,
//                          with id 1, and relays the provider's "result" or "error" with the
//                          caller's id
// Each call logs the four lines a permissive capability call makes halvex log, with the same
// texts, and a writer thread writes them to standard error. Each caller's connection has one
// provider connection of its own, opened at its first call. There is no method gate, deadline,
// retry, metric, learned weight or trace: what it costs is what reading, parsing, forwarding,
// relaying and logging a call costs, on this machine, with this JSON library.
//
// Two forms, each on N loops that are dealt the accepted connections in turn:
//   (default)     one epoll loop per thread, a hand-written state machine per connection
//   --coroutines  one Asio io_context per thread, a coroutine per connection
// SIGINT or SIGTERM removes the socket file and ends the process.
#include "base/json/read.hpp"
#include "base/json/write.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <poll.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace bjson = boost::json;
using Stream = asio::local::stream_protocol;

constexpr std::size_t kMaxLineBytes = 1024 * 1024;
constexpr std::size_t kReadChunkBytes = 16 * 1024;

struct Capability {
  std::string vantle;
  std::string socket;
  std::map<std::string, std::string, std::less<>> methods;  // operation → provider method
};
using Registry = std::unordered_map<std::string, Capability>;

// Read on every call, replaced whole by a registration. Each thread keeps the copy it last saw and
// looks only at the version while nothing changes, so a call takes no lock for it.
std::mutex registering;
std::shared_ptr<const Registry> registry = std::make_shared<const Registry>();
std::atomic<std::uint64_t> registry_version{0};

const Registry& current_registry() {
  thread_local std::shared_ptr<const Registry> seen;
  thread_local std::uint64_t seen_version = ~std::uint64_t{0};
  const std::uint64_t version = registry_version.load(std::memory_order_acquire);
  if (version != seen_version) {
    std::lock_guard lock(registering);
    seen = registry;
    seen_version = registry_version.load(std::memory_order_relaxed);
  }
  return *seen;
}

// The log: each loop gathers its lines and hands them over once per round.
std::mutex log_lock;
std::condition_variable log_ready;
std::string log_queue;

// The second's part of the time is formatted once a second on each thread.
void append_log_line(std::string& out, std::string_view level, std::string_view message) {
  thread_local std::time_t second = -1;
  thread_local std::string prefix;
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
  const std::time_t this_second = static_cast<std::time_t>(micros.count() / 1000000);
  if (this_second != second) {
    second = this_second;
    std::tm parts{};
    gmtime_r(&this_second, &parts);
    prefix =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.", parts.tm_year + 1900, parts.tm_mon + 1,
                    parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  }
  out.append(prefix);
  fmt::format_to(std::back_inserter(out), "{:06}Z {:>5} {}\n", micros.count() % 1000000, level,
                 message);
}

// The writer is woken only by the lines that find the queue empty, and it lets more gather for a
// millisecond before it writes: a wake-up per line would cost more than the line.
void hand_over_log(std::string& lines) {
  if (lines.empty()) return;
  bool was_empty = false;
  {
    std::lock_guard lock(log_lock);
    was_empty = log_queue.empty();
    log_queue.append(lines);
  }
  if (was_empty) log_ready.notify_one();
  lines.clear();
}

void run_log_writer() {
  std::string lines;
  for (;;) {
    {
      std::unique_lock lock(log_lock);
      log_ready.wait(lock, [] { return !log_queue.empty(); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard lock(log_lock);
      lines.swap(log_queue);
    }
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    lines.clear();
  }
}

void reply_result(std::string& out, std::string_view id, std::string_view result) {
  out.append(R"({"jsonrpc":"2.0","id":)").append(id).append(R"(,"result":)").append(result);
  out.append("}\n");
}

void reply_error(std::string& out, std::string_view id, std::string_view message) {
  out.append(R"({"jsonrpc":"2.0","id":)").append(id);
  out.append(R"(,"error":{"code":-32000,"message":)");
  halvex::json::write_string(out, message);
  out.append("}}\n");
}

std::string_view text_of(const bjson::object& object, std::string_view key) {
  const bjson::value* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : "";
}

// What one request line asks for: a reply at once, or a forward to a provider whose answer is
// relayed with `id`.
struct Forward {
  std::string socket;
  std::string request;
};
struct Step {
  std::string id = "null";
  std::optional<Forward> forward;
};

Step handle_line(std::string_view line, std::string& reply, std::string& log) {
  Step step;
  auto parsed = halvex::json::read(line);
  if (!parsed || !parsed->is_object()) {
    reply_error(reply, step.id, "Parse error");
    return step;
  }
  const auto& request = parsed->get_object();
  if (const bjson::value* id = request.if_contains("id")) {
    step.id.clear();
    halvex::json::write(step.id, *id);
  }
  const bjson::value* params_value = request.if_contains("params");
  static const bjson::object kNoParams;
  const bjson::object& params =
      params_value != nullptr && params_value->is_object() ? params_value->get_object() : kNoParams;
  const std::string_view method = text_of(request, "method");
  if (method == "capability.register") {
    Capability capability{
        std::string(text_of(params, "vantle")), std::string(text_of(params, "socket")), {}};
    if (const bjson::value* mappings = params.if_contains("semantic_mappings");
        mappings != nullptr && mappings->is_object()) {
      for (const auto& member : mappings->get_object()) {
        if (member.value().is_string()) {
          capability.methods.emplace(member.key(), member.value().get_string());
        }
      }
    }
    std::lock_guard lock(registering);
    auto next = std::make_shared<Registry>(*registry);
    (*next)[std::string(text_of(params, "capability"))] = std::move(capability);
    registry = std::move(next);
    registry_version.fetch_add(1, std::memory_order_release);
    reply_result(reply, step.id, R"({"success":true})");
    return step;
  }
  if (method != "capability.call") {
    reply_error(reply, step.id, "Method not found");
    return step;
  }
  const std::string_view name = text_of(params, "capability");
  const std::string_view operation = text_of(params, "operation");
  append_log_line(log, "WARN",
                  "method gate: unauthenticated call to protected method (permissive — allowing) "
                  "method=\"capability.call\" caller_uid=None caller_pid=None origin=Loopback");
  append_log_line(log, "INFO", fmt::format("🔍 Discovering capability: {}", name));
  const Registry& snapshot = current_registry();
  const auto found = snapshot.find(std::string(name));
  const auto target =
      found == snapshot.end() ? std::nullopt : std::optional(found->second.methods.find(operation));
  if (!target || *target == found->second.methods.end()) {
    reply_error(reply, step.id, fmt::format("No provider for {}.{}", name, operation));
    return step;
  }
  append_log_line(log, "INFO",
                  fmt::format("   ✅ Found in registry: {} → {}", name, found->second.vantle));
  append_log_line(log, "INFO",
                  fmt::format("📡 Dispatch: {}.{} → {} (kavrel=false, endpoint=unix://{})", name,
                              operation, (*target)->second, found->second.socket));
  Forward forward{found->second.socket, R"({"jsonrpc":"2.0","method":)"};
  halvex::json::write_string(forward.request, (*target)->second);
  forward.request.append(R"(,"params":)");
  if (const bjson::value* args = params.if_contains("args")) {
    halvex::json::write(forward.request, *args);
  } else {
    forward.request.append("{}");
  }
  forward.request.append(R"(,"id":1})");
  forward.request.push_back('\n');
  step.forward = std::move(forward);
  return step;
}

// Appends the reply to a forwarded call from the provider's answer line.
void relay_answer(std::string_view answer, std::string_view id, std::string& reply) {
  auto parsed = halvex::json::read(answer);
  if (!parsed || !parsed->is_object()) {
    reply_error(reply, id, "Invalid answer from the provider");
    return;
  }
  const auto& object = parsed->get_object();
  std::string part;
  if (const bjson::value* result = object.if_contains("result")) {
    halvex::json::write(part, *result);
    reply_result(reply, id, part);
  } else if (const bjson::value* error = object.if_contains("error")) {
    halvex::json::write(part, *error);
    reply.append(R"({"jsonrpc":"2.0","id":)").append(id).append(R"(,"error":)").append(part);
    reply.append("}\n");
  } else {
    reply_error(reply, id, "Invalid answer from the provider");
  }
}

// Takes the first complete line out of `pending`, when there is one.
std::optional<std::string> take_line(std::string& pending) {
  const auto newline = pending.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  std::string line = pending.substr(0, newline);
  pending.erase(0, newline + 1);
  return line;
}

// ---- The epoll form ----------------------------------------------------------------------------

int connect_unix(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{fd, POLLOUT, 0};
      ::poll(&room, 1, -1);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

struct Peer {
  int fd = -1;
  bool provider = false;
  bool closed = false;
  Peer* other = nullptr;  // the caller's provider connection, or the provider's caller
  std::string pending;
  std::string waiting_id;  // the caller's id of the call in flight on a provider connection
  std::vector<std::string> queued;  // lines that came while a call was in flight
};

class EpollLoop {
 public:
  EpollLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

  void adopt(int fd) { watch(new_peer(fd, false, nullptr)); }

  void run() {
    std::array<epoll_event, 64> events{};
    std::string log;
    for (;;) {
      const int count = ::epoll_wait(epoll_, events.data(), events.size(), -1);
      for (int i = 0; i < count; ++i) {
        auto& peer = *static_cast<Peer*>(events[i].data.ptr);
        if (!peer.closed) serve(peer, log);
      }
      hand_over_log(log);
      // A peer dropped in this round may still have had an event in it.
      for (Peer* peer : dropped_) delete peer;
      dropped_.clear();
    }
  }

 private:
  static Peer* new_peer(int fd, bool provider, Peer* other) {
    auto* peer = new Peer;
    peer->fd = fd;
    peer->provider = provider;
    peer->other = other;
    return peer;
  }

  void watch(Peer* peer) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = peer;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, peer->fd, &event);
  }

  void drop(Peer& caller) {
    for (Peer* peer : {caller.other, &caller}) {
      if (peer == nullptr) continue;
      ::close(peer->fd);
      peer->closed = true;
      dropped_.push_back(peer);
    }
  }

  void serve(Peer& peer, std::string& log) {
    const ssize_t got = ::recv(peer.fd, chunk_.data(), chunk_.size(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    Peer& caller = peer.provider ? *peer.other : peer;
    if (got <= 0 || peer.pending.size() > kMaxLineBytes) {
      drop(caller);
      return;
    }
    peer.pending.append(chunk_.data(), static_cast<std::size_t>(got));
    if (peer.provider) {
      auto answer = take_line(peer.pending);
      if (!answer) return;
      reply_.clear();
      relay_answer(*answer, peer.waiting_id, reply_);
      peer.waiting_id.clear();
      if (!send_all(caller.fd, reply_)) {
        drop(caller);
        return;
      }
      // Lines that came while the call was in flight are served in order.
      auto queued = std::move(caller.queued);
      for (auto& line : queued) {
        if (!serve_line(caller, line, log)) return;
      }
      return;
    }
    while (auto line = take_line(peer.pending)) {
      if (!serve_line(peer, *line, log)) return;
    }
  }

  // False when the caller's connection was dropped.
  bool serve_line(Peer& caller, const std::string& line, std::string& log) {
    if (caller.other != nullptr && !caller.other->waiting_id.empty()) {
      caller.queued.push_back(line);
      return true;
    }
    reply_.clear();
    Step step = handle_line(line, reply_, log);
    if (!step.forward) {
      if (send_all(caller.fd, reply_)) return true;
      drop(caller);
      return false;
    }
    if (caller.other == nullptr) {
      const int fd = connect_unix(step.forward->socket);
      if (fd < 0) {
        reply_.clear();
        reply_error(reply_, step.id, "Failed to connect to the provider");
        if (send_all(caller.fd, reply_)) return true;
        drop(caller);
        return false;
      }
      caller.other = new_peer(fd, true, &caller);
      watch(caller.other);
    }
    caller.other->waiting_id = step.id;
    if (send_all(caller.other->fd, step.forward->request)) return true;
    drop(caller);
    return false;
  }

  int epoll_;
  std::vector<char> chunk_ = std::vector<char>(kReadChunkBytes);
  std::string reply_;
  std::vector<Peer*> dropped_;
};

// ---- The coroutine form ------------------------------------------------------------------------

// `chunk` is the connection's own: reads of several connections of a loop are in flight at once.
asio::awaitable<std::optional<std::string>> read_line(Stream::socket& socket, std::string& pending,
                                                      std::vector<char>& chunk) {
  for (;;) {
    if (auto line = take_line(pending)) co_return line;
    if (pending.size() > kMaxLineBytes) co_return std::nullopt;
    boost::system::error_code error;
    const std::size_t got = co_await socket.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::nullopt;
    pending.append(chunk.data(), got);
  }
}

// Each await is a statement of its own: g++ 12 miscompiles some awaits inside expressions.
asio::awaitable<void> serve_coroutine(Stream::socket caller) {
  std::string pending;
  std::string reply;
  std::string log;
  std::optional<Stream::socket> provider;
  std::string provider_pending;
  std::vector<char> chunk(kReadChunkBytes);
  for (;;) {
    std::optional<std::string> line = co_await read_line(caller, pending, chunk);
    if (!line) co_return;
    reply.clear();
    Step step = handle_line(*line, reply, log);
    hand_over_log(log);
    if (step.forward && !provider) {
      provider.emplace(caller.get_executor());
      boost::system::error_code error;
      co_await provider->async_connect(Stream::endpoint(step.forward->socket),
                                       asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        provider.reset();
        reply_error(reply, step.id, "Failed to connect to the provider");
      }
    }
    if (step.forward && provider) {
      boost::system::error_code error;
      co_await asio::async_write(*provider, asio::buffer(step.forward->request),
                                 asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      std::optional<std::string> answer = co_await read_line(*provider, provider_pending, chunk);
      if (!answer) co_return;
      relay_answer(*answer, step.id, reply);
    }
    boost::system::error_code error;
    co_await asio::async_write(caller, asio::buffer(reply),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
  }
}

int usage() {
  fmt::print(stderr, "usage: bench_floor --socket PATH [--loops N] [--coroutines]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  unsigned loops = 4;
  bool coroutines = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (arg == "--loops" && i + 1 < argc) {
      loops = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--coroutines") {
      coroutines = true;
    } else {
      return usage();
    }
  }
  sockaddr_un address{};
  if (socket.empty() || socket.size() >= sizeof(address.sun_path)) return usage();

  // Only the signal thread takes SIGINT and SIGTERM.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.data(), socket.size());
  ::unlink(socket.c_str());
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 1024) != 0) {
    fmt::print(stderr, "bench_floor: cannot listen on {}: {}\n", socket, std::strerror(errno));
    return 1;
  }
  std::thread([stops, socket] {
    int signal = 0;
    sigwait(&stops, &signal);
    ::unlink(socket.c_str());
    std::_Exit(0);
  }).detach();
  std::thread(run_log_writer).detach();

  std::vector<std::unique_ptr<EpollLoop>> epoll_loops;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < loops; ++i) {
    if (coroutines) {
      auto& context = *contexts.emplace_back(std::make_unique<asio::io_context>(1));
      std::thread([&context] {
        auto guard = asio::make_work_guard(context);
        context.run();
      }).detach();
    } else {
      auto& loop = *epoll_loops.emplace_back(std::make_unique<EpollLoop>());
      std::thread([&loop] { loop.run(); }).detach();
    }
  }
  for (std::size_t next = 0;; ++next) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (coroutines) {
      auto& context = *contexts[next % loops];
      asio::post(context, [&context, fd] {
        asio::co_spawn(context, serve_coroutine(Stream::socket(context, Stream(), fd)),
                       asio::detached);
      });
    } else {
      epoll_loops[next % loops]->adopt(fd);
    }
  }
}
