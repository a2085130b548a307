// A capability provider that misbehaves on request, for the end-to-end fault tests: it serves
// newline-delimited JSON-RPC on a Unix socket, and the method of each request picks what it does.
//
//   "echo"        answers {"echo": params} (the well-behaved case)
//   "health.check" answers {"status": "healthy"}
//   "garbage"     answers a line that is not JSON
//   "not_rpc"     answers a JSON line that is no JSON-RPC response
//   "close"       closes the connection without an answer
//   "half_line"   writes the start of an answer and then stalls until the caller goes
//   "slow"        answers after params.delay_ms (or when the caller has gone, not at all)
//   "huge"        answers one line longer than any caller accepts (17 MiB)
//   "crash"       the process dies at once (SIGKILL), with the request unanswered
//   "empty"       answers {"jsonrpc":"2.0","id":…}: neither a result nor an error (so does every
//                 method whose last part is "empty", such as "crypto.empty", which a capability
//                 call sends under its whole name)
//
// A connection may begin with the connection signal 0xEC 0x01, which is dropped.
//
// Usage: fault-provider --socket PATH [--lifetime-s N]. It stops by itself after its lifetime
// (default 300 s), so a test that forgets it leaves nothing running for long.

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxRequestBytes = 1024 * 1024;
constexpr std::size_t kHugeLineBytes = 17 * 1024 * 1024;
// How long a stalled answer waits for its caller to go before the provider gives up on it.
constexpr int kStallLimitMs = 120'000;

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Waits until the peer closes (or sends) or `limit_ms` passes; true when the peer is still there.
bool peer_stays_for(int fd, int limit_ms) {
  pollfd watch{fd, POLLIN | POLLRDHUP, 0};
  for (;;) {
    const int ready = ::poll(&watch, 1, limit_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready == 0;
  }
}

std::string answer_line(const bj::value& id, bj::value result) {
  bj::object reply{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
  return bj::serialize(reply) + "\n";
}

// Serves one request line; false when the connection is to end.
bool serve_request(int fd, std::string_view line) {
  boost::system::error_code ec;
  const bj::value request = bj::parse(line, ec);
  if (ec || !request.is_object()) return false;
  const bj::object& call = request.get_object();
  const bj::value id = call.contains("id") ? call.at("id") : bj::value(nullptr);
  const bj::value params = call.contains("params") ? call.at("params") : bj::value(nullptr);
  const bj::value* method_value = call.if_contains("method");
  const std::string_view method = method_value != nullptr && method_value->is_string()
                                      ? std::string_view(method_value->get_string())
                                      : std::string_view();

  if (method == "echo") return send_all(fd, answer_line(id, bj::object{{"echo", params}}));
  // Alive as any provider is: the server's stale sweeps keep the registration of one that answers.
  if (method == "health.check") {
    return send_all(fd, answer_line(id, bj::object{{"status", "healthy"}}));
  }
  if (method == "garbage") return send_all(fd, "}}} this is not json {{{\n");
  if (method == "not_rpc") return send_all(fd, "{\"hello\":\"world\"}\n");
  if (method == "close") return false;
  if (method == "half_line") {
    send_all(fd, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"par");
    peer_stays_for(fd, kStallLimitMs);
    return false;
  }
  if (method == "slow") {
    int delay_ms = kStallLimitMs;
    if (const auto* args = params.if_object()) {
      if (const auto* delay = args->if_contains("delay_ms");
          delay != nullptr && delay->is_int64()) {
        delay_ms = static_cast<int>(delay->get_int64());
      }
    }
    if (!peer_stays_for(fd, delay_ms)) return false;
    return send_all(fd, answer_line(id, bj::object{{"slow", true}}));
  }
  if (method == "huge") {
    std::string line = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"";
    line.append(kHugeLineBytes, 'x');
    line.append("\"}\n");
    send_all(fd, line);
    return false;
  }
  if (method == "empty" || method.ends_with(".empty")) {
    return send_all(fd, bj::serialize(bj::object{{"jsonrpc", "2.0"}, {"id", id}}) + "\n");
  }
  if (method == "crash") {
    ::kill(::getpid(), SIGKILL);
    return false;
  }
  bj::object error{{"code", -32601}, {"message", "Method not found"}};
  bj::object reply{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
  return send_all(fd, bj::serialize(reply) + "\n");
}

void serve_connection(int fd) {
  std::string buffer;
  char chunk[8192];
  // A caller may open with the two-byte connection signal, which is no part of a request.
  bool signal_checked = false;
  for (;;) {
    if (!signal_checked && (buffer.size() >= 2 || (!buffer.empty() && buffer[0] != '\xEC'))) {
      if (buffer.starts_with("\xEC\x01")) buffer.erase(0, 2);
      signal_checked = true;
    }
    const auto newline = signal_checked ? buffer.find('\n') : std::string::npos;
    if (newline != std::string::npos) {
      const std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      if (!serve_request(fd, line)) break;
      continue;
    }
    if (buffer.size() > kMaxRequestBytes) break;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
}

int usage() {
  std::fprintf(stderr, "usage: fault-provider --socket PATH [--lifetime-s N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  long lifetime_s = 300;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (arg == "--lifetime-s" && i + 1 < argc) {
      lifetime_s = std::strtol(argv[++i], nullptr, 10);
    } else {
      return usage();
    }
  }
  if (socket_path.empty() || lifetime_s <= 0) return usage();

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "fault-provider: socket path too long\n");
    return 2;
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(socket_path.c_str());
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 128) != 0) {
    std::fprintf(stderr, "fault-provider: cannot listen on %s: %s\n", socket_path.c_str(),
                 std::strerror(errno));
    return 1;
  }

  const auto end = Clock::now() + std::chrono::seconds(lifetime_s);
  while (Clock::now() < end) {
    pollfd watch{listener, POLLIN, 0};
    const int ready = ::poll(&watch, 1, 200);
    if (ready <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serve_connection, fd).detach();
  }
  ::close(listener);
  ::unlink(socket_path.c_str());
  // Connections still being served end with the process.
  std::_Exit(0);
}
