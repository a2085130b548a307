#pragma once

// What the end-to-end fault tests share: a real `halvex neural-api` in a private directory, with
// the sanitizers' reports sent to files of that directory, and the misbehaving provider program
// (tests/fault-provider). Every wait has a deadline; nothing is measured in time.

#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halvex::test_support::faults {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// How long any single step may take before the test gives up on it. Generous: the server runs
// under the sanitizers on a shared machine.
inline constexpr std::chrono::seconds kPatience{60};

inline const std::string kFamily = "fault";

// Polls `done`, every `interval`, until it holds or `deadline` passes; whether it held.
inline bool eventually(const std::function<bool()>& done, Deadline deadline,
                       std::chrono::milliseconds interval = 20ms) {
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

// One running `halvex neural-api` with its own socket directory, state and sanitizer logs.
class Gate {
 public:
  // `env` adds to (or overrides) the private environment of the server.
  explicit Gate(const TempDir& dir,
                std::vector<std::pair<std::string, std::optional<std::string>>> env = {})
      : dir_(dir.path()), extra_env_(std::move(env)) {
    for (const char* sub : {"run", "graphs", "providers", "sanitizer"}) {
      fs::create_directories(dir_ / sub);
    }
    start();
  }

  // Starts the server (again, after a stop or kill), on the same directories and settings.
  void start() {
    SpawnOptions options;
    const std::string sanitizer_log = (dir_ / "sanitizer" / "report").string();
    options.env = {{"HALVEX_SOCKET_DIR", run_dir().string()},
                   {"XDG_RUNTIME_DIR", dir_.string()},
                   {"XDG_DATA_HOME", (dir_ / "data").string()},
                   {"XDG_STATE_HOME", (dir_ / "state").string()},
                   {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                   {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                   {"HOME", dir_.string()},
                   {"NO_COLOR", "1"},
                   {"SPDLOG_LEVEL", "warn"},
                   // Nothing to join: the server starts serving straight away.
                   {"HALVEX_MODE", "join"},
                   {"ASAN_OPTIONS", with_log_path("ASAN_OPTIONS", sanitizer_log)},
                   {"UBSAN_OPTIONS", with_log_path("UBSAN_OPTIONS", sanitizer_log)},
                   {"FAMILY_ID", std::nullopt},
                   {"HALVEX_FAMILY_ID", std::nullopt},
                   {"HALVEX_INSECURE", std::nullopt},
                   {"HALVEX_MAX_CONNECTIONS", std::nullopt},
                   {"HALVEX_AUTH_MODE", std::nullopt},
                   {"HALVEX_ZRQN_ENFORCE", std::nullopt},
                   {"VANTLE_BIND_MODE", std::nullopt},
                   {"NEURAL_API_SOCKET", std::nullopt},
                   {"NOTIFY_SOCKET", std::nullopt}};
    for (const auto& change : extra_env_) options.env.push_back(change);
    process_.emplace(ChildProcess::spawn({built_executable("halvex").value().string(), "neural-api",
                                          "--family-id", kFamily, "--graphs-dir",
                                          (dir_ / "graphs").string(), "--socket", socket()},
                                         std::move(options))
                         .value());
  }

  fs::path run_dir() const { return dir_ / "run"; }
  // A name of its own, with none of the words of the default name in it, so that nothing the
  // server does for itself passes here only because of how its socket is spelt.
  std::string socket() const { return (run_dir() / ("gate-" + kFamily + ".sock")).string(); }
  fs::path registry_file() const { return run_dir() / "capability-registry.json"; }
  // A socket path for a provider, outside the server's socket directory so that its discovery
  // sweeps leave the providers alone.
  std::string provider_socket(const std::string& name) const {
    return (dir_ / "providers" / (name + ".sock")).string();
  }
  ChildProcess& process() { return *process_; }

  // Whether the server accepts and answers "health" within the patience.
  bool ready() {
    if (!wait_for_unix_socket(socket(), deadline_in(kPatience), &*process_)) return false;
    return eventually([&] { return health().has_value(); }, deadline_in(kPatience));
  }

  // One call on a fresh connection: the whole answer, none when no answer came in time.
  std::optional<bj::value> call(std::string_view method, const bj::value& params,
                                std::chrono::milliseconds timeout = kPatience) const {
    auto client = LineClient::connect_unix(socket());
    if (!client) return std::nullopt;
    auto answer = client->call(method, params, timeout);
    if (!answer) return std::nullopt;
    return *answer;
  }

  // The "health" report's result, when the server answers.
  std::optional<bj::value> health() const {
    auto answer = call("health", bj::object{}, 20s);
    if (!answer || !answer->is_object() || !answer->as_object().contains("result")) {
      return std::nullopt;
    }
    return answer->at("result");
  }

  // The server's open descriptors less its idle pooled provider connections: what a leak would
  // raise for good. None when either cannot be read.
  std::optional<long> held_descriptors() const {
    const auto report = health();
    if (!report) return std::nullopt;
    const auto idle = report->at("routing").at("pool_idle_connections").to_number<long>();
    std::error_code ec;
    long count = 0;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(process_->pid()) / "fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      ++count;
    }
    if (ec) return std::nullopt;
    return count - idle;
  }

  // Waits until the held descriptors are back at `baseline` (or below); the last count seen.
  std::optional<long> settle_to(long baseline) const {
    std::optional<long> seen;
    eventually(
        [&] {
          seen = held_descriptors();
          return seen && *seen <= baseline;
        },
        deadline_in(kPatience));
    return seen;
  }

  // SIGTERM and the exit status, none when it did not end in time.
  std::optional<ExitStatus> terminate() {
    process_->send_signal(SIGTERM);
    return process_->wait_for_exit(kPatience);
  }

  // Everything the sanitizers reported so far, empty when nothing.
  std::string sanitizer_reports() const {
    std::string reports;
    std::error_code ec;
    for (fs::directory_iterator it(dir_ / "sanitizer", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::ifstream in(it->path());
      std::stringstream text;
      text << in.rdbuf();
      reports += it->path().filename().string() + ":\n" + text.str();
    }
    return reports;
  }

 private:
  // The variable's inherited options with the reports sent to `path` (one file per process).
  static std::string with_log_path(const char* variable, const std::string& path) {
    const char* inherited = std::getenv(variable);
    std::string options = inherited != nullptr ? inherited : "";
    if (!options.empty()) options += ":";
    return options + "log_path=" + path;
  }

  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> extra_env_;
  std::optional<ChildProcess> process_;
};

// The misbehaving provider serving `socket`, once its socket accepts.
inline ChildProcess start_fault_provider(const std::string& socket) {
  auto provider = ChildProcess::spawn({built_executable("tests/fault-provider").value().string(),
                                       "--socket", socket, "--lifetime-s", "600"})
                      .value();
  if (!wait_for_unix_socket(socket, deadline_in(kPatience), &provider)) {
    throw std::runtime_error("fault-provider did not come up on " + socket);
  }
  return provider;
}

// "capability.register" params that send `capability` to the provider at `socket`.
inline bj::object registration(const std::string& capability, const std::string& vantle,
                               const std::string& socket) {
  return bj::object{{"capability", capability}, {"vantle", vantle}, {"socket", socket}};
}

// "capability.call" params for `capability`.`operation`. (A client cannot shorten the server's
// forward limit: only verified token claims carry a resource envelope.)
inline bj::object capability_call(const std::string& capability, const std::string& operation,
                                  bj::value args = bj::object{}) {
  return bj::object{
      {"capability", capability}, {"operation", operation}, {"args", std::move(args)}};
}

// The message of an error answer, empty for anything else.
inline std::string error_message(const bj::value& answer) {
  const auto* object = answer.if_object();
  if (object == nullptr || object->contains("result")) return {};
  const auto* error = object->if_contains("error");
  if (error == nullptr || !error->is_object()) return {};
  const auto* message = error->as_object().if_contains("message");
  return message != nullptr && message->is_string() ? std::string(message->get_string()) : "";
}

using Registration = std::pair<std::string, std::string>;  // capability, vantle

// The (capability, vantle) pairs of a persisted registry; none when it does not parse as one.
inline std::optional<std::set<Registration>> persisted_registrations(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  const bj::value parsed = bj::parse(text, ec);
  if (ec || !parsed.is_array()) return std::nullopt;
  std::set<Registration> found;
  for (const auto& record : parsed.get_array()) {
    const auto* object = record.if_object();
    if (object == nullptr || !object->contains("capability") || !object->contains("vantle_name") ||
        !object->contains("endpoint")) {
      return std::nullopt;
    }
    found.emplace(std::string(record.at("capability").as_string()),
                  std::string(record.at("vantle_name").as_string()));
  }
  return found;
}

inline bool is_error_answer(const bj::value& answer) {
  const auto* object = answer.if_object();
  if (object == nullptr || object->contains("result")) return false;
  const auto* error = object->if_contains("error");
  return error != nullptr && error->is_object() && error->as_object().contains("code") &&
         error->at("message").is_string() && !error->at("message").get_string().empty();
}

}  // namespace halvex::test_support::faults
