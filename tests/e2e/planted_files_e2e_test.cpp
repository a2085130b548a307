// Files that someone else who may write a socket directory put where halvex reads or writes its
// own: a FIFO or a symbolic link at the persisted registry, at a respawned vantle's log files, or
// in the place of the logs directory itself. The server still answers and stops on SIGTERM, and
// nothing is written through a link.

#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr const char* kPlantedFamily = "planted";

std::string planted_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void plant_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool is_fifo_at(const fs::path& path) {
  return fs::symlink_status(path).type() == fs::file_type::fifo;
}

class PlantedFilesE2e : public ::testing::Test {
 protected:
  PlantedFilesE2e() {
    fs::create_directories(run_);
    fs::create_directories(dir_.path() / "graphs");
  }

  // halvex with `args`, its sockets in run/, its log captured.
  ChildProcess start(std::vector<std::string> args) {
    args.insert(args.begin(), built_executable("halvex").value().string());
    SpawnOptions options;
    options.capture_stdout = true;
    options.env = private_halvex_env(dir_.path(), run_, kPlantedFamily,
                                     {{"HALVEX_ZRQN_ENFORCE", "false"},
                                      {"HALVEX_DARK_FOREST", "0"},
                                      {"HALVEX_API_SOCKET_PATH", api_socket()},
                                      {"SPDLOG_LEVEL", "info"}});
    options.working_directory = dir_.path();
    return ChildProcess::spawn(std::move(args), std::move(options)).value();
  }

  // The HTTP API's socket; `api` puts the Neural API's beside it.
  std::string api_socket() const { return (run_ / "halvex-api.sock").string(); }

  std::string neural_socket() const {
    return (run_ / (std::string("neural-api-") + kPlantedFamily + ".sock")).string();
  }

  // One request on a connection of its own; none when no answer came in time.
  std::optional<bj::value> ask(std::string_view method, const bj::value& params) {
    auto client = LineClient::connect_unix(neural_socket());
    if (!client) return std::nullopt;
    auto answer = client->call(method, params, 30s);
    if (!answer) return std::nullopt;
    return std::move(*answer);
  }

  // SIGTERM ends the server within a bounded time; the log read on the way is kept in `log_`.
  void expect_stops_on_sigterm(ChildProcess& halvex) {
    halvex.send_signal(SIGTERM);
    const auto status = halvex.wait_for_exit(60s);
    while (auto line = halvex.read_stdout_line(1s)) log_ += *line + "\n";
    ASSERT_TRUE(status.has_value()) << "halvex did not stop on SIGTERM\n" << log_;
  }

  TempDir dir_;
  const fs::path run_ = dir_.path() / "run";
  std::string log_;
};

// The registry file is read back at start-up, after the listeners are bound and before any
// connection is served, in both modes that serve the Neural API.
TEST_F(PlantedFilesE2e, APlantedRegistryFileHoldsNoServerUp) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_EQ(::mkfifo((elsewhere / "fifo").c_str(), 0600), 0);
  // A registry that would load, were the link followed.
  const std::string registry =
      R"([{"capability":"planted.cap","vantle_name":"planter","endpoint":{"transport":)"
      R"("UnixSocket","address":{"path":"/nowhere/planter.sock"}},)"
      R"("registered_at":"2024-01-01T00:00:00Z","source":"manual"}])";
  plant_file(elsewhere / "registry.json", registry);

  const fs::path planted = run_ / "capability-registry.json";
  const struct {
    const char* name;
    void (*plant)(const fs::path& at, const fs::path& elsewhere);
  } plantings[] = {
      {"a FIFO", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0660); }},
      {"a link to a FIFO",
       [](const fs::path& at, const fs::path& other) { fs::create_symlink(other / "fifo", at); }},
      {"a link to a registry", [](const fs::path& at, const fs::path& other) {
         fs::create_symlink(other / "registry.json", at);
       }}};
  const std::vector<std::vector<std::string>> modes = {
      {"neural-api", "--graphs-dir", (dir_.path() / "graphs").string()},
      {"api", "--socket", api_socket()}};
  for (const auto& mode : modes) {
    for (const auto& planting : plantings) {
      SCOPED_TRACE(mode.front() + " with " + planting.name);
      log_.clear();
      fs::remove(planted);
      planting.plant(planted, elsewhere);
      ChildProcess halvex = start(mode);
      ASSERT_TRUE(wait_for_unix_socket(neural_socket(), deadline_in(60s), &halvex));
      const auto health = ask("health", bj::object());
      ASSERT_TRUE(health.has_value()) << "no answer to health";
      EXPECT_TRUE(health->as_object().contains("result")) << bj::serialize(*health);
      // Something to persist when the server stops: the registry is written once more then.
      const auto registered =
          ask("capability.register", bj::object{{"capability", "own.cap"},
                                                {"vantle", "own"},
                                                {"socket", (run_ / "own.sock").string()}});
      ASSERT_TRUE(registered.has_value()) << "no answer to capability.register";
      expect_stops_on_sigterm(halvex);
      EXPECT_EQ(log_.find("persisted capabilities from"), std::string::npos) << log_;
      EXPECT_TRUE(is_fifo_at(elsewhere / "fifo"));
      EXPECT_EQ(planted_text(elsewhere / "registry.json"), registry);
    }
  }
}

// A vantle registered with its binary and not running is started again from it by monitoring,
// its output going to logs/<name>.stdout.log and .stderr.log beside its socket. What stands at
// those names, or in the place of logs/, is not followed and never blocks; the stream goes to the
// null device with a warning, and the respawn goes on.
TEST_F(PlantedFilesE2e, APlantedLogFileOrLogsDirectoryHoldsNoRespawnUp) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  const fs::path linked_logs = dir_.path() / "linked-logs";
  fs::create_directories(elsewhere);
  fs::create_directories(linked_logs);
  const struct {
    const char* vantle;
    void (*plant)(const fs::path& logs, const fs::path& elsewhere, const fs::path& linked);
    bool discarded;  // both streams go to the null device
  } cases[] = {
      {"vfifo",
       [](const fs::path& logs, const fs::path&, const fs::path&) {
         fs::create_directories(logs);
         ::mkfifo((logs / "vfifo.stdout.log").c_str(), 0660);
         ::mkfifo((logs / "vfifo.stderr.log").c_str(), 0660);
       },
       true},
      {"vlink",
       [](const fs::path& logs, const fs::path& other, const fs::path&) {
         fs::create_directories(logs);
         plant_file(other / "victim-out", "keep");
         plant_file(other / "victim-err", "keep");
         fs::create_symlink(other / "victim-out", logs / "vlink.stdout.log");
         fs::create_symlink(other / "victim-err", logs / "vlink.stderr.log");
       },
       true},
      {"vlogs",
       [](const fs::path& logs, const fs::path&, const fs::path& linked) {
         fs::create_directory_symlink(linked, logs);
       },
       true},
      {"vplain", [](const fs::path&, const fs::path&, const fs::path&) {}, false},
  };
  const std::string echo = "/usr/bin/echo";
  ASSERT_TRUE(fs::is_regular_file(echo)) << "this test starts " << echo << " as its vantle";

  ChildProcess halvex = start({"neural-api", "--graphs-dir", (dir_.path() / "graphs").string()});
  ASSERT_TRUE(read_stdout_until(halvex, "🔍 Starting lifecycle monitoring", log_, 120s)) << log_;
  for (const auto& c : cases) {
    const fs::path socket_dir = run_ / c.vantle;
    fs::create_directories(socket_dir);
    c.plant(socket_dir / "logs", elsewhere, linked_logs);
    const auto registered =
        ask("lifecycle.register", bj::object{{"name", c.vantle},
                                             {"socket_path", (socket_dir / "v.sock").string()},
                                             {"binary_path", echo}});
    ASSERT_TRUE(registered.has_value() && registered->as_object().contains("result")) << c.vantle;
  }

  // Nothing will listen on the sockets: after three failed checks each is started from echo.
  std::set<std::string> waiting;
  for (const auto& c : cases) waiting.insert(c.vantle);
  while (!waiting.empty()) {
    const std::string vantle = *waiting.begin();
    ASSERT_TRUE(
        read_stdout_until(halvex, "✅ " + vantle + " respawned from binary (PID: Some(", log_, 120s))
        << log_;
    for (auto it = waiting.begin(); it != waiting.end();) {
      it = log_.find("✅ " + *it + " respawned from binary") != std::string::npos ? waiting.erase(it)
                                                                                 : std::next(it);
    }
  }
  const auto health = ask("health", bj::object());
  ASSERT_TRUE(health.has_value()) << "no answer to health\n" << log_;
  EXPECT_TRUE(health->as_object().contains("result")) << bj::serialize(*health);
  expect_stops_on_sigterm(halvex);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.vantle);
    for (const char* stream : {"stdout", "stderr"}) {
      const std::string log_file =
          (run_ / c.vantle / "logs" / (std::string(c.vantle) + "." + stream + ".log")).string();
      const bool warned = log_.find("WARN") != std::string::npos &&
                          log_.find(log_file + " not opened") != std::string::npos;
      EXPECT_EQ(warned, c.discarded) << log_file << "\n" << log_;
    }
  }
  EXPECT_TRUE(is_fifo_at(run_ / "vfifo" / "logs" / "vfifo.stdout.log"));
  EXPECT_EQ(planted_text(elsewhere / "victim-out"), "keep");
  EXPECT_EQ(planted_text(elsewhere / "victim-err"), "keep");
  EXPECT_TRUE(fs::is_empty(linked_logs));
  EXPECT_EQ(planted_text(run_ / "vplain" / "logs" / "vplain.stdout.log"),
            "server --socket " + (run_ / "vplain" / "v.sock").string() + "\n");
}

}  // namespace
}  // namespace halvex::test_support
