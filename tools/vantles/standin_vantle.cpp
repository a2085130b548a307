// standin-vantle: a small program that plays one of the vantles halvex talks to (ferrox, lyrion,
// corlath, vimble, grubwick or any other name), so that halvex can be run and tested end to end
// without the real programs.
//
// Starting it. The vantle played is --name NAME, else the executable's file name: the build
// copies this program to verovorIre/<name> for each core vantle. The command lines of halvex's
// launch profiles are accepted: a leading mode word ("server", "serve", "daemon", ...), then
//   --socket PATH      Unix socket to serve; "@name" serves the abstract name instead
//   --port N           also serve TCP on 127.0.0.1:N (0 picks a free port)
//   --listen HOST:PORT serve TCP on this address (wins over --port)
//   --family-id ID     family id reported by the health methods
//   --script FILE      extra methods, see below
// Any other flag is ignored together with its value (the next word unless it starts with "-").
// Environment: the socket path falls back to <NAME>_SOCKET (lyrion: LYRION_SOCKET; a trailing
// "-server" or "-orchestrator" of the name is dropped), then VANTLE_SOCKET; the TCP port to
// VANTLE_TCP_PORT; the family id to FAMILY_ID, then HALVEX_FAMILY_ID; the script to
// STANDIN_SCRIPT. A socket or a TCP address must be given; there is no default socket.
//
// Once every listener is bound it prints one line per listener on standard output and flushes:
//   listening unix <path or @name>
//   listening tcp <port>
// so that a test can learn the port picked for --port 0. Logs go to standard error (spdlog,
// SPDLOG_LEVEL). The socket file gets mode 0660; an existing file at the path is replaced only
// when it is a socket nobody listens on. SIGTERM and SIGINT stop the program with status 0 and
// remove its socket file. Status 2 means a bad command line or script, 1 a failed bind.
//
// Protocol. Newline-delimited JSON-RPC 2.0: one compact JSON text per line, one answer line per
// request, in order, many requests per connection until the peer closes. A connection may begin
// with the two-byte connection signal 0xEC 0x01, which is dropped. A line longer than 16 MiB is
// answered with a parse error (-32700) and the connection is closed; invalid JSON gets -32700,
// a JSON text that is no request -32600, an unknown method -32601 "Method not found", and the
// connection goes on. Requests without an id are answered too, with "id": null.
//
// Built-in methods (the capability list is the vantle's default capability set):
//   capabilities.list, capability.list, vantle.capabilities ->
//     {"vantle": N, "name": N, "version": V, "capabilities": [...], "methods": [...]}
//   health, health.check, health.status ->
//     {"status": "healthy", "healthy": true, "name": N, "vantle": N, "version": V,
//      "capabilities": [...], "uptime_s": S, "family_id": F (only when known)}
//   health.liveness -> {"status": "alive", "vantle": N, "version": V, "uptime_s": S}
//   ping -> {"pong": true, "vantle": N}
//
// Script. A JSON file {"methods": {"<method>": {<behaviour>}, ...}}; a scripted method takes
// precedence over a built-in one of the same name. A behaviour holds exactly one action:
//   "result": <any JSON>                          answer with this result
//   "error": {"code": <int>, "message": "...", "data": <any, optional>}   answer with this error
//   "echo": true                                  answer with the request's params (null if none)
//   "close": true                                 close the connection without answering
//   "crash": true                                 end the process at once with status 70
// and optionally "delay_ms": <non-negative int>, a pause before the action (other connections
// are served meanwhile). Example:
//   {"methods": {"crypto.sign": {"result": {"signature": "00"}, "delay_ms": 50},
//                "storage.put": {"error": {"code": -32000, "message": "disk full"}}}}

#include "standin_options.hpp"

#include "json/read.hpp"
#include "json/write.hpp"
#include "types/vantles.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvex::standin {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Unix = asio::local::stream_protocol;
using Tcp = asio::ip::tcp;

constexpr std::string_view kVersion = "0.1.0";
constexpr std::size_t kMaxConnections = 256;
constexpr auto kAsTuple = asio::as_tuple(use_awaitable);

constexpr std::string_view kBuiltinMethods[] = {
    "capabilities.list", "capability.list", "vantle.capabilities", "health",
    "health.check",      "health.status",   "health.liveness",     "ping",
};

// The discovery provider also takes the capability registrations of nucleus start.
constexpr std::string_view kDiscoveryProvider = "lyrion";
constexpr std::string_view kRegisterCapability = "discovery.register_capability";

std::shared_ptr<spdlog::logger> make_logger() {
  auto logger = std::make_shared<spdlog::logger>("standin_vantle",
                                                 std::make_shared<spdlog::sinks::stderr_sink_mt>());
  spdlog::register_logger(logger);
  spdlog::cfg::load_env_levels();
  return logger;
}

// One answer line: {"jsonrpc":"2.0","<member>":<value>,"id":<id>} and a newline.
std::string answer_line(std::string_view member, const boost::json::value& value,
                        const boost::json::value& id) {
  std::string out = R"({"jsonrpc":"2.0",)";
  json::write_string(out, member);
  out += ':';
  json::write(out, value);
  out += R"(,"id":)";
  json::write(out, id);
  out += "}\n";
  return out;
}

std::string result_reply(const boost::json::value& result, const boost::json::value& id) {
  return answer_line("result", result, id);
}

std::string error_reply(std::int64_t code, std::string_view message, const boost::json::value& id) {
  boost::json::object error;
  error["code"] = code;
  error["message"] = message;
  return answer_line("error", error, id);
}

// Completion of a detached task: an exception is a bug; it is logged and ends only that task.
auto report_failure(std::shared_ptr<spdlog::logger> log, std::string_view task) {
  return [log = std::move(log), task](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log->error("{} failed: {}", task, e.what());
    }
  };
}

// What to do after one request line.
struct Outcome {
  std::optional<std::string> reply;  // none: close the connection without answering
};

class Server {
 public:
  Server(asio::io_context& io, Options options, Script script, std::shared_ptr<spdlog::logger> log)
      : io_(io),
        options_(std::move(options)),
        script_(std::move(script)),
        log_(std::move(log)),
        capabilities_(types::default_capabilities_for_vantle(options_.name)),
        started_(std::chrono::steady_clock::now()),
        unix_acceptor_(io),
        tcp_acceptor_(io),
        signals_(io, SIGINT, SIGTERM) {}

  // Binds every listener; on failure returns the message naming what could not be bound.
  std::optional<std::string> bind() {
    if (options_.socket) {
      if (auto failure = bind_unix(*options_.socket)) return failure;
    }
    if (options_.tcp) {
      if (auto failure = bind_tcp(*options_.tcp)) return failure;
    }
    return std::nullopt;
  }

  void announce() {
    if (unix_acceptor_.is_open()) std::printf("listening unix %s\n", options_.socket->c_str());
    if (tcp_acceptor_.is_open()) {
      std::printf("listening tcp %u\n",
                  static_cast<unsigned>(tcp_acceptor_.local_endpoint().port()));
    }
    std::fflush(stdout);
    log_->info("playing {} (mode \"{}\"{}{}{})", options_.name, options_.mode,
               options_.socket ? ", socket " + *options_.socket : std::string(),
               tcp_acceptor_.is_open()
                   ? fmt::format(", tcp {}", tcp_acceptor_.local_endpoint().port())
                   : std::string(),
               options_.family_id ? ", family " + *options_.family_id : std::string());
  }

  void start() {
    if (unix_acceptor_.is_open()) {
      asio::co_spawn(io_, accept_loop(unix_acceptor_), report_failure(log_, "unix accept loop"));
    }
    if (tcp_acceptor_.is_open()) {
      asio::co_spawn(io_, accept_loop(tcp_acceptor_), report_failure(log_, "tcp accept loop"));
    }
    signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      log_->info("signal {}: stopping", signal);
      stop();
    });
  }

  void stop() {
    boost::system::error_code ignored;
    unix_acceptor_.close(ignored);
    tcp_acceptor_.close(ignored);
    remove_own_socket_file();
    io_.stop();
  }

  // Removes the socket file only while it is still the one this process bound.
  void remove_own_socket_file() {
    if (!socket_file_) return;
    struct stat st {};
    if (::lstat(socket_file_->path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == socket_file_->device && st.st_ino == socket_file_->inode) {
      ::unlink(socket_file_->path.c_str());
    }
    socket_file_.reset();
  }

 private:
  struct SocketFile {
    std::string path;
    dev_t device;
    ino_t inode;
  };

  // Whether something accepts connections on the socket file at `path`: true or false, or an
  // error text when that cannot be told. Non-blocking, so that a server with a full backlog
  // counts as alive instead of stalling the start.
  static std::variant<bool, std::string> someone_listens(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::string(std::strerror(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    if (rc == 0 || error == EAGAIN || error == EINPROGRESS) return true;
    if (error == ECONNREFUSED) return false;
    return std::string(std::strerror(error));
  }

  std::optional<std::string> bind_unix(const std::string& socket) {
    const bool abstract = socket.front() == '@';
    if (socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
      return fmt::format("socket path {} is too long", socket);
    }
    if (!abstract) {
      struct stat st {};
      if (::lstat(socket.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
          return fmt::format("{} exists and is not a socket; not replacing it", socket);
        }
        const auto listening = someone_listens(socket);
        if (const auto* failure = std::get_if<std::string>(&listening)) {
          return fmt::format("cannot tell whether {} is in use: {}", socket, *failure);
        }
        if (std::get<bool>(listening)) {
          return fmt::format("{} is in use by a running server", socket);
        }
        log_->info("removing stale socket {}", socket);
        if (::unlink(socket.c_str()) != 0 && errno != ENOENT) {
          return fmt::format("cannot remove stale socket {}: {}", socket, std::strerror(errno));
        }
      }
    }
    // An abstract name is bound as a leading zero byte followed by the name.
    std::string address = socket;
    if (abstract) address.front() = '\0';
    const Unix::endpoint endpoint(address);
    boost::system::error_code ec;
    unix_acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
      // Group and owner only: the socket is born with mode 0660 at most.
      const mode_t old_mask = ::umask(0117);
      unix_acceptor_.bind(endpoint, ec);
      ::umask(old_mask);
    }
    if (!ec) unix_acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fmt::format("cannot bind {}: {}", socket, ec.message());
    if (!abstract) {
      struct stat st {};
      if (::lstat(socket.c_str(), &st) == 0) {
        socket_file_ = SocketFile{socket, st.st_dev, st.st_ino};
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> bind_tcp(const TcpAddress& address) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address.host, ec);
    if (ec) return fmt::format("cannot listen on {}: not an IP address", address.host);
    const Tcp::endpoint endpoint(ip, address.port);
    tcp_acceptor_.open(endpoint.protocol(), ec);
    if (!ec) tcp_acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) tcp_acceptor_.bind(endpoint, ec);
    if (!ec) tcp_acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return fmt::format("cannot listen on {}:{}: {}", address.host, address.port, ec.message());
    }
    return std::nullopt;
  }

  template <class Acceptor>
  awaitable<void> accept_loop(Acceptor& acceptor) {
    auto backoff = std::chrono::milliseconds(10);
    asio::steady_timer pause(io_);
    while (acceptor.is_open()) {
      auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // A failing accept (out of descriptors, say) must not spin.
        log_->warn("accept failed: {}; retrying in {} ms", ec.message(), backoff.count());
        pause.expires_after(backoff);
        co_await pause.async_wait(kAsTuple);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      backoff = std::chrono::milliseconds(10);
      if (*open_connections_ >= kMaxConnections) {
        log_->warn("{} connections open; refusing another", *open_connections_);
        continue;  // the socket closes as it goes out of scope
      }
      asio::co_spawn(io_, serve(std::move(socket)), report_failure(log_, "connection"));
    }
  }

  template <class Socket>
  awaitable<void> serve(Socket socket) {
    // The count outlives the server: frames of connections still open at shutdown are destroyed
    // with the io_context, after the server.
    ++*open_connections_;
    struct Release {
      std::shared_ptr<std::size_t> count;
      ~Release() { --*count; }
    } release{open_connections_};

    std::string buffer;
    bool signal_checked = false;
    std::array<char, 65536> chunk;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAsTuple);
      if (ec) co_return;  // closed by the peer, or the server is stopping
      const std::size_t searched = buffer.size();
      buffer.append(chunk.data(), n);
      std::size_t start = 0;
      if (!signal_checked) {
        if (static_cast<unsigned char>(buffer[0]) == 0xEC) {
          if (buffer.size() < 2) continue;  // the version byte is still on its way
          start = 2;
          log_->debug("connection signal received");
        }
        signal_checked = true;
      }
      // Every complete line, in order; the rest waits for more bytes.
      for (auto newline = buffer.find('\n', std::max(start, searched));
           newline != std::string::npos; newline = buffer.find('\n', start)) {
        const std::string_view line(buffer.data() + start, newline - start);
        start = newline + 1;
        const Outcome outcome = co_await handle_line(line);
        if (!outcome.reply) {
          log_->debug("closing the connection without an answer");
          co_return;
        }
        if (outcome.reply->empty()) continue;
        auto [write_ec, written] =
            co_await asio::async_write(socket, asio::buffer(*outcome.reply), kAsTuple);
        if (write_ec) co_return;
      }
      buffer.erase(0, start);
      if (buffer.size() > kMaxLineBytes) {
        log_->warn("request line longer than {} bytes; closing the connection", kMaxLineBytes);
        const std::string reply =
            error_reply(-32700, "Parse error: request line exceeds 16 MiB", nullptr);
        co_await asio::async_write(socket, asio::buffer(reply), kAsTuple);
        co_return;
      }
    }
  }

  awaitable<Outcome> handle_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
      co_return Outcome{std::string()};  // a blank line is no request: nothing to answer
    }
    auto parsed = json::read(line, kMaxLineBytes);
    if (!parsed) {
      co_return Outcome{error_reply(-32700, "Parse error: " + parsed.error().message, nullptr)};
    }
    const auto* request = parsed->if_object();
    boost::json::value id = nullptr;
    if (request) {
      if (const auto* given = request->if_contains("id")) id = *given;
    }
    const auto* version = request ? request->if_contains("jsonrpc") : nullptr;
    const auto* method = request ? request->if_contains("method") : nullptr;
    if (!version || !version->is_string() || version->get_string() != "2.0" || !method ||
        !method->is_string()) {
      co_return Outcome{error_reply(-32600, "Invalid Request", id)};
    }
    const std::string_view name = method->get_string();
    const auto* params = request->if_contains("params");
    log_->debug("request {}", name);

    if (const auto scripted = script_.find(name); scripted != script_.end()) {
      co_return co_await run_scripted(scripted->second, params, id);
    }
    if (auto result = builtin(name)) co_return Outcome{result_reply(*result, id)};
    co_return Outcome{error_reply(-32601, "Method not found", id)};
  }

  awaitable<Outcome> run_scripted(const ScriptedMethod& method, const boost::json::value* params,
                                  const boost::json::value& id) {
    if (method.delay.count() > 0) {
      asio::steady_timer timer(io_, method.delay);
      co_await timer.async_wait(kAsTuple);
    }
    if (method.crash) {
      log_->warn("scripted crash");
      std::fflush(stdout);
      ::_exit(70);
    }
    if (method.close) co_return Outcome{};
    if (method.error) co_return Outcome{answer_line("error", *method.error, id)};
    if (method.echo) co_return Outcome{result_reply(params ? *params : nullptr, id)};
    co_return Outcome{result_reply(*method.result, id)};
  }

  boost::json::array capability_array() const {
    boost::json::array out;
    for (const auto& capability : capabilities_) out.emplace_back(capability);
    return out;
  }

  boost::json::array method_array() const {
    boost::json::array out;
    for (auto name : kBuiltinMethods) {
      if (!script_.count(name)) out.emplace_back(name);
    }
    if (options_.name == kDiscoveryProvider && !script_.count(kRegisterCapability)) {
      out.emplace_back(kRegisterCapability);
    }
    for (const auto& [name, method] : script_) out.emplace_back(name);
    return out;
  }

  std::int64_t uptime_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            started_)
        .count();
  }

  std::optional<boost::json::value> builtin(std::string_view method) const {
    const std::string& name = options_.name;
    if (method == "capabilities.list" || method == "capability.list" ||
        method == "vantle.capabilities") {
      boost::json::object result;
      result["vantle"] = name;
      result["name"] = name;
      result["version"] = kVersion;
      result["capabilities"] = capability_array();
      result["methods"] = method_array();
      return result;
    }
    if (method == "health" || method == "health.check" || method == "health.status") {
      boost::json::object result;
      result["status"] = "healthy";
      result["healthy"] = true;
      result["name"] = name;
      result["vantle"] = name;
      result["version"] = kVersion;
      result["capabilities"] = capability_array();
      result["uptime_s"] = uptime_seconds();
      if (options_.family_id) result["family_id"] = *options_.family_id;
      return result;
    }
    if (method == "health.liveness") {
      boost::json::object result;
      result["status"] = "alive";
      result["vantle"] = name;
      result["version"] = kVersion;
      result["uptime_s"] = uptime_seconds();
      return result;
    }
    if (method == kRegisterCapability && name == kDiscoveryProvider) {
      boost::json::object result;
      result["registered"] = true;
      return result;
    }
    if (method == "ping") {
      boost::json::object result;
      result["pong"] = true;
      result["vantle"] = name;
      return result;
    }
    return std::nullopt;
  }

  asio::io_context& io_;
  Options options_;
  Script script_;
  std::shared_ptr<spdlog::logger> log_;
  std::vector<std::string> capabilities_;
  std::chrono::steady_clock::time_point started_;
  Unix::acceptor unix_acceptor_;
  Tcp::acceptor tcp_acceptor_;
  asio::signal_set signals_;
  std::optional<SocketFile> socket_file_;
  std::shared_ptr<std::size_t> open_connections_ = std::make_shared<std::size_t>(0);
};

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto log = make_logger();
  auto options = parse_options(argc, argv);
  if (!options) {
    log->error("{}", options.error().message);
    std::fputs(usage().data(), stderr);
    return 2;
  }
  if (options->help) {
    std::fputs(usage().data(), stdout);
    return 0;
  }
  Script script;
  if (options->script_path) {
    auto loaded = load_script(*options->script_path);
    if (!loaded) {
      log->error("{}", loaded.error().message);
      return 2;
    }
    script = std::move(*loaded);
  }
  asio::io_context io(1);
  Server server(io, std::move(*options), std::move(script), log);
  if (auto failure = server.bind()) {
    log->error("{}", *failure);
    server.remove_own_socket_file();
    return 1;
  }
  server.announce();
  server.start();
  io.run();
  server.remove_own_socket_file();
  return 0;
}

}  // namespace
}  // namespace halvex::standin

int main(int argc, char** argv) { return halvex::standin::run(argc, argv); }
