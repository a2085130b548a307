#pragma once

// What the HTTP API's load and misbehaving-client tests share: a real `halvex api --port P` on
// 127.0.0.1 in a private directory, its log and the sanitizers' reports sent to files there, a
// capability provider registered with its embedded Neural API, and the count of the server's
// open descriptors. Every wait has a deadline; nothing is measured in time.

#include "e2e/api_socket_client.hpp"
#include "e2e/curl_reply.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace halvex::test_support::api_load {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// How long any single step may take before the test gives up on it. Generous: the server runs
// under the sanitizers on a shared machine.
inline constexpr std::chrono::seconds kLoadPatience{60};

inline constexpr const char* kLoadFamily = "load";

// Polls `done` until it holds or `limit` passes; whether it held.
inline bool load_eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                            std::chrono::milliseconds interval = 50ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

// Raises this process's soft limit on open descriptors to `wanted` (or the hard limit when that
// is lower); the limit in force afterwards.
inline rlim_t raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t target = std::min(wanted, limit.rlim_max);
  if (limit.rlim_cur < target) {
    limit.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) (void)::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// A blocking TCP connection to 127.0.0.1:`port`, or -1.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One running `halvex api --port P`, with its own socket directory, state, log and sanitizer
// reports, and the fault-provider registered as the capability "load" with its Neural API.
class LoadedApi {
 public:
  // `gate` switches the Dark Forest gate on; `extra` changes the environment further.
  explicit LoadedApi(bool gate = false, EnvChanges extra = {}) {
    for (const char* sub : {"run", "providers", "sanitizer", "data", "state"}) {
      fs::create_directories(dir_.path() / sub);
    }
    port_ = free_port();
    const std::string sanitizer_log = (dir_.path() / "sanitizer" / "report").string();
    SpawnOptions options;
    options.env =
        private_halvex_env(dir_.path(), run_dir(), kLoadFamily,
                           {{"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
                            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                            {"SPDLOG_LEVEL", "warn"},
                            {"HALVEX_DARK_FOREST", gate ? "1" : "0"},
                            // Plain connections to the embedded Neural API, so that the test can
                            // register its provider there as any local client does.
                            {"HALVEX_ZRQN_ENFORCE", "0"},
                            {"HALVEX_API_SOCKET_PATH", api_socket()},
                            {"API_LOAD_LOG", log_file()},
                            {"ASAN_OPTIONS", with_log_path("ASAN_OPTIONS", sanitizer_log)},
                            {"UBSAN_OPTIONS", with_log_path("UBSAN_OPTIONS", sanitizer_log)}});
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    // Its output goes to a file, read when a test fails: a pipe nobody drains would stop it.
    process_.emplace(ChildProcess::spawn({"/bin/sh", "-c", "exec \"$@\" >\"$API_LOAD_LOG\" 2>&1",
                                          "sh", built_executable("halvex").value().string(), "api",
                                          "--port", std::to_string(port_)},
                                         std::move(options))
                         .value());
  }

  LoadedApi(const LoadedApi&) = delete;
  LoadedApi& operator=(const LoadedApi&) = delete;

  // Whether the TCP port, the API socket and the embedded Neural API all accept, and the provider
  // is registered, within the patience.
  bool ready() {
    const auto deadline = deadline_in(kLoadPatience);
    if (!wait_for_unix_socket(api_socket(), deadline, &*process_)) return false;
    if (!wait_for_unix_socket(neural_api_socket(), deadline, &*process_)) return false;
    if (!load_eventually(
            [&] {
              const int fd = connect_loopback(port_);
              if (fd >= 0) ::close(fd);
              return fd >= 0;
            },
            kLoadPatience)) {
      return false;
    }
    provider_.emplace(
        ChildProcess::spawn({built_executable("tests/fault-provider").value().string(), "--socket",
                             provider_socket(), "--lifetime-s", "600"})
            .value());
    if (!wait_for_unix_socket(provider_socket(), deadline_in(kLoadPatience), &*provider_)) {
      return false;
    }
    auto client = LineClient::connect_unix(neural_api_socket());
    if (!client) return false;
    const auto registered = client->call(
        "capability.register",
        bj::object{{"capability", "load"}, {"vantle", "loader"}, {"socket", provider_socket()}},
        kLoadPatience);
    return registered && registered->is_object() && registered->as_object().contains("result");
  }

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  fs::path run_dir() const { return dir_.path() / "run"; }
  // Beside the Neural API's socket: the API forwards to the Neural API of its socket directory.
  std::string api_socket() const { return (run_dir() / "api.sock").string(); }
  std::string neural_api_socket() const {
    return (run_dir() / (std::string("neural-api-") + kLoadFamily + ".sock")).string();
  }
  // Outside the socket directory, so that discovery sweeps leave the provider alone.
  std::string provider_socket() const { return (dir_.path() / "providers" / "load.sock").string(); }
  std::string path_of(std::string_view name) const { return dir_.file(name); }
  ChildProcess& process() { return *process_; }

  // The server's open descriptors less the idle connections its Neural API keeps pooled to
  // providers: what a leak would raise for good. None when either cannot be read.
  std::optional<long> descriptors() const {
    auto client = LineClient::connect_unix(neural_api_socket());
    if (!client) return std::nullopt;
    const auto health = client->call("health", bj::object{}, kLoadPatience);
    if (!health || !health->is_object() || !health->as_object().contains("result")) {
      return std::nullopt;
    }
    const auto* routing = health->at("result").as_object().if_contains("routing");
    const auto* idle = routing != nullptr && routing->is_object()
                           ? routing->as_object().if_contains("pool_idle_connections")
                           : nullptr;
    if (idle == nullptr || !idle->is_number()) return std::nullopt;
    const long pooled = idle->to_number<long>();
    std::error_code ec;
    long count = 0;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(process_->pid()) / "fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      ++count;
    }
    if (ec) return std::nullopt;
    return count - pooled;
  }

  // What the server's descriptors are, for a failure message.
  std::string descriptor_list() const {
    std::string list;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(process_->pid()) / "fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code link_ec;
      list += it->path().filename().string() + " -> " +
              fs::read_symlink(it->path(), link_ec).string() + "\n";
    }
    return list;
  }

  // The lowest descriptor count over a few samples of a server at rest.
  long resting_descriptors() const {
    std::optional<long> lowest;
    for (int sample = 0; sample < 5; ++sample) {
      const auto held = descriptors();
      if (held && (!lowest || *held < *lowest)) lowest = held;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(lowest.has_value()) << "cannot count the server's descriptors";
    return lowest.value_or(0);
  }

  // Waits until the descriptors are back at `baseline` (or below); the last count seen.
  std::optional<long> settle_to(long baseline) const {
    std::optional<long> seen;
    load_eventually(
        [&] {
          seen = descriptors();
          return seen && *seen <= baseline;
        },
        kLoadPatience, 100ms);
    return seen;
  }

  // Everything the server logged so far.
  std::string log() const { return read_file(log_file()); }

  // The log lines that tell of a fault rather than of a client: a connection task or an HTTP/2
  // request that ended by an exception. Empty when none.
  std::string fault_lines() const {
    std::istringstream in(log());
    std::string faults;
    for (std::string line; std::getline(in, line);) {
      if (line.find("Connection task failed") != std::string::npos ||
          line.find("HTTP/2 request failed") != std::string::npos) {
        faults += line + "\n";
      }
    }
    return faults;
  }

  // Everything the sanitizers reported so far, empty when nothing.
  std::string sanitizer_reports() const {
    std::string reports;
    std::error_code ec;
    for (fs::directory_iterator it(dir_.path() / "sanitizer", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      reports += it->path().filename().string() + ":\n" + read_file(it->path());
    }
    return reports;
  }

  // SIGTERM and the exit status, none when it did not end in time.
  std::optional<ExitStatus> terminate() {
    process_->send_signal(SIGTERM);
    return process_->wait_for_exit(kLoadPatience);
  }

  // How every test ends: the descriptors back at `baseline`, no connection task or request ended
  // by an exception, a stop on SIGTERM and nothing the sanitizers reported.
  void expect_clean_end(long baseline) {
    const auto held = settle_to(baseline);
    EXPECT_TRUE(held && *held <= baseline)
        << "descriptors held: " << held.value_or(-1) << ", at rest before: " << baseline << "\n"
        << descriptor_list();
    EXPECT_EQ(fault_lines(), "");
    const auto status = terminate();
    ASSERT_TRUE(status.has_value()) << "halvex did not stop on SIGTERM";
    EXPECT_EQ(sanitizer_reports(), "");
  }

 private:
  static std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The variable's inherited options with the reports sent to `path` (one file per process).
  static std::string with_log_path(const char* variable, const std::string& path) {
    const char* inherited = std::getenv(variable);
    std::string options = inherited != nullptr ? inherited : "";
    if (!options.empty()) options += ":";
    return options + "log_path=" + path;
  }

  std::string log_file() const { return dir_.file("halvex.log"); }

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> process_;
  std::optional<ChildProcess> provider_;
};

// "capability.call" of the registered provider's "echo" with {"n": n}, as one raw line.
inline std::string load_call_line(std::int64_t n) {
  const bj::object request{
      {"jsonrpc", "2.0"},
      {"method", "capability.call"},
      {"params", bj::object{{"capability", "load"}, {"operation", "echo"}, {"args", {{"n", n}}}}},
      {"id", n}};
  return bj::serialize(request);
}

// What is wrong with `line` as the answer to load_call_line(n); empty when it is right.
inline std::string load_answer_fault(std::string_view line, std::int64_t n) {
  boost::system::error_code ec;
  const bj::value answer = bj::parse(line, ec);
  const bj::object* object = ec ? nullptr : answer.if_object();
  if (object == nullptr || !object->contains("id")) return "not an answer: " + std::string(line);
  if (object->at("id") != n) return "the answer of another call: " + std::string(line);
  const bj::value* result = object->if_contains("result");
  const bj::object* fields = result != nullptr ? result->if_object() : nullptr;
  const bj::value* echo = fields != nullptr ? fields->if_contains("echo") : nullptr;
  if (echo == nullptr || !echo->is_object() || !echo->as_object().contains("n") ||
      echo->at("n") != n) {
    return "not the provider's echo: " + std::string(line);
  }
  return {};
}

// Whether `answer` is the API socket's own "health" result.
inline bool is_alive_answer(const bj::value& answer) {
  const auto* object = answer.if_object();
  const auto* result = object != nullptr ? object->if_contains("result") : nullptr;
  const auto* fields = result != nullptr ? result->if_object() : nullptr;
  const auto* status = fields != nullptr ? fields->if_contains("status") : nullptr;
  return status != nullptr && *status == "alive";
}

// A raw JSON-RPC "health" on the API socket (signal first); empty when answered as it should be.
inline std::string raw_health_fault(const std::string& api_socket) {
  auto client = LineClient::connect_unix(api_socket, true);
  if (!client) return "no connection: " + client.error().message;
  auto answer = client->call("health", bj::object{}, kLoadPatience);
  if (!answer) return "no answer: " + answer.error().message;
  if (!is_alive_answer(*answer)) return "wrong answer: " + bj::serialize(*answer);
  return {};
}

}  // namespace halvex::test_support::api_load
