// What a dashboard learns from `halvex api --port P` over TCP with curl: the capabilities found
// in the socket directory, the vantles that answer a live probe there (a silent one is dropped),
// the standalone topology, the readiness of both modes and the empty live listing, and the gate's
// answers to a request without a token. The API's own sockets lie outside the socket directory,
// so that only the test's stand-ins (and a plain file) are found there.

#include "e2e/curl_reply.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::test_support::api_discovery_e2e {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr const char* kCurl = "/usr/bin/curl";

// A TCP port on 127.0.0.1 that was free a moment ago: the kernel's pick for port 0.

std::vector<std::string> keys_of(const bj::value& value) {
  std::vector<std::string> keys;
  for (const auto& member : value.as_object()) keys.emplace_back(member.key());
  return keys;
}

std::string whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ApiDiscoveryE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kCurl, X_OK) != 0) {
      GTEST_FAIL() << kCurl << " is missing: install the Debian package curl (scripts/setup does)";
    }
    fs::create_directories(socket_dir_);
  }

  std::string socket_of(std::string_view name) const { return (socket_dir_ / name).string(); }
  std::string api_socket() const { return dir_.file("api.sock"); }

  // The test's own places, the gate off, and none of the caller's variables that could point
  // halvex elsewhere; `extra` is applied last.
  EnvChanges env(const EnvChanges& extra) const {
    EnvChanges env =
        private_halvex_env(dir_.path(), socket_dir_, "apidisc",
                           {{"HALVEX_DARK_FOREST", "0"}, {"HALVEX_API_SOCKET_PATH", api_socket()}});
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // `halvex api --port P`, once its TCP listener and its own Unix socket are both up.
  void start_api(const EnvChanges& extra = {}) {
    port_ = free_port();
    SpawnOptions options;
    options.capture_stdout = true;
    options.env = env(extra);
    halvex_ = ChildProcess::spawn({built_executable("halvex").value().string(), "api", "--port",
                                   std::to_string(port_)},
                                  std::move(options))
                  .value();
    expect_log("API TCP listener bound: 127.0.0.1:" + std::to_string(port_));
    expect_log("(" + api_socket() + ")");
  }

  // Waits (bounded) for a log line holding `text`, read now or earlier.
  void expect_log(std::string_view text) {
    if (log_.find(text) != std::string::npos) return;
    EXPECT_TRUE(read_stdout_until(*halvex_, text, log_, 60s))
        << "no log line with \"" << text << "\" in:\n"
        << log_;
  }

  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }

  Reply get(std::string_view target) {
    SpawnOptions options;
    const CompletedRun run =
        ChildProcess::run_to_completion({kCurl, "-sS", "-i", "--max-time", "60", url(target)},
                                        std::move(options), 90s)
            .value();
    EXPECT_TRUE(run.status.success()) << target << ": " << run.err;
    return parse_reply(run.out);
  }

  // GETs of all `targets` at once (curl --parallel); status and body by target.
  std::map<std::string, Reply> get_all(const std::vector<std::string>& targets) {
    // Each on a connection of its own from the start, rather than after the first transfer has
    // shown whether the server multiplexes.
    std::vector<std::string> argv = {
        kCurl,        "-sS", "--parallel",  "--parallel-immediate",
        "--max-time", "60",  "--write-out", "%{http_code} %{url_effective}\n"};
    for (std::size_t i = 0; i < targets.size(); ++i) {
      argv.push_back(url(targets[i]));
      argv.push_back("-o");
      argv.push_back(dir_.file("body" + std::to_string(i)));
    }
    const CompletedRun run =
        ChildProcess::run_to_completion(std::move(argv), SpawnOptions{}, 90s).value();
    EXPECT_TRUE(run.status.success()) << run.err;
    std::map<std::string, int> statuses;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.find(' ');
      if (space != std::string::npos) statuses[line.substr(space + 1)] = std::stoi(line);
    }
    std::map<std::string, Reply> replies;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      Reply reply;
      reply.status = statuses[url(targets[i])];
      reply.body = whole_file(dir_.path() / ("body" + std::to_string(i)));
      replies[targets[i]] = std::move(reply);
    }
    return replies;
  }

  TempDir dir_;
  fs::path socket_dir_ = dir_.path() / "run";
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> halvex_;
  std::string log_;
};

TEST_F(ApiDiscoveryE2e, StandaloneCapabilitiesComeFromTheSocketFileNames) {
  auto ferrox = start_standin("ferrox", socket_of("ferrox-abc.sock"));
  auto lyrion = start_standin("lyrion", socket_of("lyrion.sock"));
  std::ofstream(socket_dir_ / "notes.txt") << "not a vantle";
  start_api({{"HALVEX_STANDALONE_MODE", "true"}});

  // A name with a dash is a vantle and its instance, whose default capabilities are listed; a
  // name without one is taken whole as both vantle and capability.
  const std::string ferrox_provider =
      R"({"vantle_id":"ferrox-abc","vantle_name":"ferrox","endpoint":"unix://)" +
      socket_of("ferrox-abc.sock") + R"(","health":"unknown","trust_level":1})";
  const std::string lyrion_provider =
      R"({"vantle_id":"lyrion","vantle_name":"lyrion.sock","endpoint":"unix://)" +
      socket_of("lyrion.sock") + R"(","health":"unknown","trust_level":1})";
  const std::string crypto =
      R"({"name":"crypto","description":null,"providers":[)" + ferrox_provider + "]}";
  const std::string lyrion_entry =
      R"({"name":"lyrion.sock","description":null,"providers":[)" + lyrion_provider + "]}";
  const std::string security =
      R"({"name":"security","description":null,"providers":[)" + ferrox_provider + "]}";

  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"", 200,
       R"({"capabilities":[)" + crypto + "," + lyrion_entry + "," + security + R"(],"count":3})"},
      {"?filter=sec", 200, R"({"capabilities":[)" + security + R"(],"count":1})"},
      {"?filter=nothing", 200, R"({"capabilities":[],"count":0})"},
      {"?filter=a&filter=b", 400, "Failed to deserialize query string: duplicate field `filter`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply reply = get("/api/v1/capabilities" + c.query);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(ApiDiscoveryE2e, LiveDiscoveryListsTheAnsweringVantleAndDropsTheSilentOne) {
  auto alpha = start_standin(
      "corlath", socket_of("alpha-f1.sock"),
      bj::parse(
          R"({"methods": {"health.check": {"result": {"name": "Alpha", "family_id": "f1",
              "capabilities": ["storage.get"]}}}})"));
  // Its answer would be a vantle too, if it came before the probe gave up on it.
  auto quiet = start_standin(
      "vimble", socket_of("quiet.sock"),
      bj::parse(
          R"({"methods": {"health.check": {"result": {"name": "Quiet"}, "delay_ms": 120000}}})"));
  start_api();

  const std::string alpha_body =
      R"({"vantles":[{"id":"alpha-f1","name":"Alpha","vantle_type":"storage.get","version":"unknown","health":"healthy","capabilities":["storage.get"],"endpoint":")" +
      socket_of("alpha-f1.sock") + R"(","family_id":"f1"}],"count":1})";
  const std::string none = R"({"vantles":[],"count":0})";
  // Capability domains match whole dot-separated leading parts; types match exactly.
  const std::map<std::string, std::string> expected = {
      {"/api/v1/discovery/vantles", alpha_body},
      {"/api/v1/discovery/capability/storage", alpha_body},
      {"/api/v1/discovery/capability/stor", none},
      {"/api/v1/discovery/type/storage.get", alpha_body},
      {"/api/v1/discovery/type/Storage.get", none},
  };
  std::vector<std::string> targets;
  for (const auto& [target, body] : expected) targets.push_back(target);
  const std::map<std::string, Reply> replies = get_all(targets);
  for (const auto& [target, body] : expected) {
    SCOPED_TRACE(target);
    EXPECT_EQ(replies.at(target).status, 200);
    EXPECT_EQ(replies.at(target).body, body);
  }
  expect_log("Vantle at " + socket_of("quiet.sock") +
             " not responding: RPC request timed out after 5s");
}

TEST_F(ApiDiscoveryE2e, StandaloneTopologyAndReadinessNeedNoVantles) {
  // No family configured: the standalone nodes belong to "dev".
  start_api({{"HALVEX_STANDALONE_MODE", "true"}, {"FAMILY_ID", std::nullopt}});

  const Reply topology = get("/api/v1/topology");
  EXPECT_EQ(topology.status, 200);
  EXPECT_EQ(
      topology.body,
      R"({"vantles":[)"
      R"({"id":"security-dev-standalone","name":"security-provider","type":"security","health":"healthy","capabilities":["security","crypto.encrypt","crypto.decrypt","crypto.sign","identity"],"endpoints":{"unix_socket":")" +
          socket_of("security-dev.sock") +
          R"("},"metadata":{"version":"4.57.0","family_id":"dev","node_id":"standalone","trust_level":3}},)"
          R"({"id":"discovery-dev-standalone","name":"discovery-provider","type":"discovery","health":"healthy","capabilities":["discovery","http.request","http.get","http.post"],"endpoints":{"unix_socket":")" +
          socket_of("discovery-dev.sock") +
          R"("},"metadata":{"version":"4.57.0","family_id":"dev","node_id":"standalone","trust_level":3}}],)"
          R"("connections":[{"from":"discovery-dev-standalone","to":"security-dev-standalone","type":"capability_invocation","capability":"crypto.encrypt","metrics":{"avg_latency_ms":1.0,"latency_ms":1.0,"packet_loss":0.0,"last_measured":"standalone-mode"}}],)"
          R"("health_status":{"overall":"healthy","vantles_healthy":2,"vantles_total":2}})");

  const Reply ready = get("/api/v1/health/ready");
  EXPECT_EQ(ready.status, 200);
  const bj::value body = bj::parse(ready.body);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"status", "version", "mode", "timestamp"}))
      << ready.body;
  EXPECT_EQ(body.at("status"), "ready");
  EXPECT_EQ(body.at("mode"), "standalone");
  EXPECT_TRUE(bj::value_to<std::string>(body.at("timestamp")).ends_with("+00:00")) << ready.body;
}

TEST_F(ApiDiscoveryE2e, LiveModeFindsNothingAndIsNotReady) {
  start_api();

  const Reply vantles = get("/api/v1/vantles");
  EXPECT_EQ(vantles.status, 200);
  EXPECT_EQ(vantles.body, R"({"vantles":[],"count":0,"mode":"live"})");

  const Reply ready = get("/api/v1/health/ready");
  EXPECT_EQ(ready.status, 200);
  const bj::value body = bj::parse(ready.body);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"status", "version", "mode", "timestamp"}))
      << ready.body;
  EXPECT_EQ(body.at("status"), "not_ready");
  EXPECT_EQ(body.at("mode"), "live");
}

TEST_F(ApiDiscoveryE2e, GateRefusesWithoutATokenButAnswersReadinessItself) {
  start_api({{"HALVEX_DARK_FOREST", "1"}});

  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/api/v1/topology", 403},
      {"/api/v1/capabilities", 403},
      {"/api/v1/health/ready", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = get(c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, "");
  }
}

}  // namespace
}  // namespace halvex::test_support::api_discovery_e2e
