// Graphs of the vantle-facing node kinds run by a real `halvex neural-api --family-id f1` through
// "graph.execute", against stand-in vantles: what the server logs and what the stand-ins were
// asked is what a user of the gate would see.

#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A TCP port nothing listens on right now: the kernel's pick for port 0, released at once.
std::uint16_t unused_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free TCP port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// The environment of a halvex of its own: sockets, state and vantle programs under `home`.
EnvChanges private_env(const fs::path& home, const fs::path& run) {
  return {{"HALVEX_SOCKET_DIR", run.string()},
          {"XDG_RUNTIME_DIR", home.string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_STATE_HOME", (home / "state").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"HOME", home.string()},
          {"NO_COLOR", "1"},
          {"FAMILY_ID", std::nullopt},
          {"HALVEX_FAMILY_ID", std::nullopt},
          {"HALVEX_MODE", std::nullopt},
          {"HALVEX_ZRQN_ENFORCE", std::nullopt},
          {"HALVEX_SECURITY_SOCKET", std::nullopt},
          {"SECURITY_PROVIDER_SOCKET", std::nullopt},
          {"NORVANE_DUVIDAV_BIN", (home / "bin").string()},
          {"HALVEX_DUVIDAV_BIN_DIR", (build_dir().value() / "verovorIre").string()},
          {"STANDIN_RECORD_DIR", (home / "records").string()},
          {"SPDLOG_LEVEL", "info"}};
}

// Another gate: a halvex of its own serving the Neural API on 127.0.0.1:`port`, under `home`.
ChildProcess start_other_gate(const fs::path& home, std::uint16_t port) {
  fs::create_directories(home / "run");
  SpawnOptions options;
  options.capture_stdout = true;
  options.env = private_env(home, home / "run");
  ChildProcess gate =
      ChildProcess::spawn(
          {built_executable("halvex").value().string(), "neural-api", "--port",
           std::to_string(port), "--zrqn-optional", "--graphs-dir", (home / "graphs").string()},
          std::move(options))
          .value();
  bool serving = false;
  for (const auto until = deadline_in(60s); !serving && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    serving = LineClient::connect_tcp("127.0.0.1", port).has_value();
  }
  EXPECT_TRUE(serving) << "gate on port " << port;
  return gate;
}

class NodeKindsE2e : public ::testing::Test {
 protected:
  NodeKindsE2e() {
    for (const char* sub : {"run", "graphs", "records", "bin", "sockets"}) {
      fs::create_directories(dir_.path() / sub);
    }
  }
  // The server is killed without a word to the vantles it launched: they are ended here, each
  // only while its pid still runs a stand-in of this build (a pid may be taken again).
  ~NodeKindsE2e() override {
    server_.reset();
    for (pid_t pid : launched_) {
      const std::string command = file_text("/proc/" + std::to_string(pid) + "/cmdline");
      if (command.find("verovorIre") != std::string::npos) ::kill(pid, SIGKILL);
    }
  }

  fs::path run_dir() const { return dir_.path() / "run"; }
  std::string socket_of(const std::string& name) const {
    return (run_dir() / (name + "-f1.sock")).string();
  }

  // Starts the server (with `extra` in its environment) and waits until it serves.
  void serve(const EnvChanges& extra = {}) {
    SpawnOptions options;
    options.capture_stdout = true;
    options.env = private_env(dir_.path(), run_dir());
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    server_ = ChildProcess::spawn(
                  {built_executable("halvex").value().string(), "neural-api", "--family-id", "f1",
                   "--graphs-dir", (dir_.path() / "graphs").string()},
                  std::move(options))
                  .value();
    ASSERT_TRUE(wait_for_unix_socket(socket_of("neural-api"), deadline_in(60s), &*server_));
  }

  // Runs the graph `id` of `text` (the nodes, and any [graph.env]) with the request's `env` and
  // follows it to its end, reading the server's output meanwhile; the final state.
  std::string run_graph(const std::string& id, const std::string& text,
                        const bj::object& env = {}) {
    std::ofstream(dir_.path() / "graphs" / (id + ".toml")) << "[graph]\nid = \"" << id << "\"\n"
                                                           << text;
    const auto ask = [&](std::string_view method, const bj::value& params) {
      auto client = LineClient::connect_unix(socket_of("neural-api"));
      EXPECT_TRUE(client);
      return client->call(method, params, 60s).value();
    };
    const bj::value started = ask("graph.execute", bj::object{{"graph_id", id}, {"env", env}});
    const bj::value* result = started.as_object().if_contains("result");
    const bj::value* execution = result != nullptr && result->is_object()
                                     ? result->as_object().if_contains("execution_id")
                                     : nullptr;
    if (execution == nullptr) return bj::serialize(started);
    bj::value status;
    for (const auto until = deadline_in(120s); std::chrono::steady_clock::now() < until;) {
      status = ask("graph.status", bj::object{{"execution_id", execution->as_string()}});
      if (status.at("result").at("state") != "running") break;
      read_output(100ms);
    }
    return std::string(status.at("result").at("state").as_string());
  }

  void read_output(std::chrono::milliseconds wait) {
    if (auto line = server_->read_stdout_line(wait)) seen_ += *line + "\n";
  }

  // Each text in turn, in the server's output from where the previous one was found.
  void expect_in_order(std::initializer_list<std::string> texts) {
    for (const auto& text : texts) {
      const auto until = deadline_in(60s);
      std::size_t at = seen_.find(text, cursor_);
      while (at == std::string::npos && std::chrono::steady_clock::now() < until) {
        read_output(200ms);
        at = seen_.find(text, cursor_);
      }
      ASSERT_NE(at, std::string::npos) << text << "\n" << seen_;
      cursor_ = at + text.size();
    }
  }

  // The number after `prefix` in the server's output (e.g. a pid), remembered to be killed.
  pid_t launched_pid(const std::string& prefix) {
    const auto at = seen_.find(prefix);
    if (at == std::string::npos) return 0;
    const pid_t pid = std::stoi(seen_.substr(at + prefix.size()));
    launched_.push_back(pid);
    return pid;
  }

  TempDir dir_;
  std::optional<ChildProcess> server_;
  std::string seen_;
  std::size_t cursor_ = 0;
  std::vector<pid_t> launched_;
};

TEST_F(NodeKindsE2e, LaunchedVantleIsVerifiedAndOneThatNeverBindsIsStopped) {
  // Found before the stand-ins (NORVANE_DUVIDAV_BIN comes first); notes its pid and never binds.
  const fs::path pid_file = dir_.path() / "sleeper.pid";
  const fs::path sleeper = dir_.path() / "bin" / "sleeper";
  std::ofstream(sleeper) << "#!/bin/sh\necho $$ > " << pid_file.string() << "\nexec sleep 120\n";
  fs::permissions(sleeper, fs::perms::owner_all);
  serve();

  // The run sets SOCKET_DIR, which the verification needs.
  const std::string state = run_graph("launch", R"(
[[nodes]]
id = "l"
[nodes.operation]
name = "vantle.launch"
[nodes.operation.params]
vantle_name = "lyrion"

[[nodes]]
id = "v"
depends_on = ["l"]
dependencies = ["l"]
[nodes.operation]
name = "verification"

[[nodes]]
id = "s"
depends_on = ["v"]
[nodes.operation]
name = "vantle.launch"
[nodes.operation.params]
vantle_name = "sleeper"
)");
  expect_in_order({"✅ Vantle lyrion launched successfully (pid: ", "      ✅ l socket exists",
                   "Socket did not become available: " + socket_of("sleeper") +
                       " (timeout after 300 attempts)"});
  EXPECT_GT(launched_pid("✅ Vantle lyrion launched successfully (pid: "), 0);
  EXPECT_EQ(state, "failed");
  const pid_t sleeper_pid = std::stoi(file_text(pid_file));
  EXPECT_TRUE(::kill(sleeper_pid, 0) == -1 && errno == ESRCH) << sleeper_pid;
}

TEST_F(NodeKindsE2e, CapabilityCallGoesDirectWhenTheNeuralApiAnswersAnError) {
  // The Neural API hands crypto.encrypt to ferrox under the name its translation gives, which
  // this ferrox does not serve: the error sends the node to ferrox directly, under the
  // capability's own name. Started after the server, ferrox does not hold up its start (a
  // security provider found at start makes it wait for a tunnel first).
  serve();
  const auto ferrox = start_standin(
      "ferrox", socket_of("ferrox"),
      bj::value{{"methods", {{"crypto.encrypt", {{"result", {{"ciphertext", "c"}}}}}}}});

  EXPECT_EQ(run_graph("call", R"(
[[nodes]]
id = "c"
node_type = "capability_call"
[nodes.config]
capability = "crypto.encrypt"
[nodes.config.params]
plaintext = "p"
)"),
            "completed");
  expect_in_order(
      {"   ⚠️ capability.call(crypto.encrypt) via neural-api failed: ", ", trying direct",
       "   📞 Direct capability call: crypto.encrypt → ferrox (encrypt)",
       "   ✅ Direct capability call: crypto.encrypt → success"});
}

// The breaker of a target opens after five failed calls: the sixth never reaches the vantle.
TEST_F(NodeKindsE2e, FailingRpcTargetOpensItsBreakerAndAWorkingOneAnswers) {
  const fs::path record = dir_.path() / "flaky.jsonl";
  const auto flaky = start_standin(
      "grubwick", socket_of("flaky"),
      bj::value{{"methods", {{"x.fail", {{"error", {{"code", -32000}, {"message", "no"}}}}}}}},
      {"--record", record.string()});
  const auto pinger =
      start_standin("corlath", socket_of("pinger"),
                    bj::value{{"methods", {{"compute.ping", {{"result", {{"pong", true}}}}}}}});
  serve();

  std::string graph;
  for (int i = 1; i <= 6; ++i) {
    graph += "[[nodes]]\nid = \"f" + std::to_string(i) + "\"\nfallback = \"skip\"\n";
    if (i > 1) graph += "depends_on = [\"f" + std::to_string(i - 1) + "\"]\n";
    graph +=
        "node_type = \"rpc_call\"\n[nodes.config]\ntarget = \"flaky\"\nmethod = \"x.fail\"\n\n";
  }
  graph += R"([[nodes]]
id = "p"
depends_on = ["f6"]
node_type = "rpc_call"
[nodes.config]
target = "pinger"
method = "compute.ping"
)";
  EXPECT_EQ(run_graph("rpc", graph), "completed");
  expect_in_order({"   ✅ RPC call successful: compute.ping → {\"pong\":true}"});
  EXPECT_EQ(occurrences(file_text(record), "\"x.fail\""), 5u) << file_text(record);
}

TEST_F(NodeKindsE2e, HealthSweepCountsHealthyAndUnhealthySockets) {
  const fs::path sockets = dir_.path() / "sockets";
  const auto healthy = start_standin("lyrion", (sockets / "a.sock").string());
  const auto failing = start_standin(
      "corlath", (sockets / "b.sock").string(),
      bj::value{{"methods",
                 {{"health.liveness", {{"error", {{"code", -32000}, {"message", "down"}}}}}}}});
  serve();

  // The run's own SOCKET_DIR (the gate's socket directory) yields only to the request's.
  EXPECT_EQ(run_graph("sweep", R"(
[[nodes]]
id = "h"
node_type = "health.check_all"
)",
                      bj::object{{"SOCKET_DIR", sockets.string()}}),
            "completed");
  expect_in_order({"   ⚠️ b has socket but liveness probe returned error",
                   "   ✅ 1 healthy, 1 unhealthy out of 2 sockets"});
}

// The seed request goes to the provider the graph names, in encrypted frames once the family is
// configured; with no provider named, lineage is not taken as verified.
TEST_F(NodeKindsE2e, SeedGoesToTheSecurityProviderEncryptedAndLineageFailsClosedWithoutOne) {
  const fs::path record = dir_.path() / "ferrox.jsonl";
  const std::string ferrox_socket = socket_of("ferrox");
  const fs::path script = dir_.path() / "ferrox-script.json";
  std::ofstream(script) << R"({"methods":{"crypto.derive_seed":{"result":{"seed_ref":"r"}}}})";
  // Started after the server, ferrox does not hold up its start (see above).
  serve({{"FAMILY_ID", "f1"}, {"HALVEX_ZRQN_ENFORCE", "0"}});
  SpawnOptions options;
  options.capture_stderr = true;
  options.env = {{"FAMILY_ID", "f1"},
                 {"FAMILY_SEED", std::nullopt},
                 {"STANDIN_ZRQN", std::nullopt},
                 {"STANDIN_SCRIPT", std::nullopt},
                 {"VANTLE_SOCKET", std::nullopt},
                 {"SPDLOG_LEVEL", "debug"}};
  ChildProcess ferrox =
      ChildProcess::spawn(
          {built_executable("verovorIre/ferrox").value().string(), "server", "--socket",
           ferrox_socket, "--zrqn", "--script", script.string(), "--record", record.string()},
          std::move(options))
          .value();
  ASSERT_TRUE(wait_for_unix_socket(ferrox_socket, deadline_in(20s), &ferrox));

  EXPECT_EQ(run_graph("seed", R"([graph.env]
SECURITY_SOCKET = ")" + ferrox_socket +
                                  R"("

[[nodes]]
id = "d"
[nodes.operation]
name = "crypto.derive_child_seed"
)"),
            "completed");
  EXPECT_NE(file_text(record).find(
                R"("method":"crypto.derive_seed","params":{"family_id":"f1","source":"family"})"),
            std::string::npos)
      << file_text(record);
  bool encrypted = false;
  for (const auto until = deadline_in(30s);
       !encrypted && std::chrono::steady_clock::now() < until;) {
    auto line = ferrox.read_stderr_line(1s);
    encrypted = line && line->find("encrypted frames from now on") != std::string::npos;
  }
  EXPECT_TRUE(encrypted);

  EXPECT_EQ(run_graph("lineage", R"(
[[nodes]]
id = "g"
[nodes.operation]
name = "lineage.verify_siblings"
[nodes.operation.params]
vantle_name = "lyrion"
)"),
            "completed");
  expect_in_order({"⚠️  No security provider for lineage verification — failing closed"});
}

TEST_F(NodeKindsE2e, NodeForAnotherGateRunsThere) {
  const std::uint16_t port = unused_tcp_port();
  TempDir other;
  ChildProcess gate_b = start_other_gate(other.path(), port);
  if (HasFailure()) return;
  serve();

  EXPECT_EQ(run_graph("remote", R"([graph.env]
gate-b = "tcp://127.0.0.1:)" + std::to_string(port) +
                                    R"("

[[nodes]]
id = "n"
gate = "gate-b"
[nodes.operation]
name = "log.info"
[nodes.operation.params]
message = "sent across"
)"),
            "completed");
  expect_in_order({"   ✓ Node n completed on gate 'gate-b'"});
  std::string other_seen;
  EXPECT_TRUE(read_stdout_until(gate_b, "📝 sent across", other_seen, 30s)) << other_seen;
}

// A node of gate "auto" with compute requirements goes to the family's best gate: the collective
// (PLASMODIUM_PEERS, each peer's compute answered by a stand-in) lists a gate with 8 GB first and
// one with 64 GB second; both qualify, the roomier one scores better.
TEST_F(NodeKindsE2e, AutoNodeGoesToTheGateWithTheMostMemory) {
  const std::uint16_t port_b = unused_tcp_port();
  std::uint16_t port_c = unused_tcp_port();
  while (port_c == port_b) port_c = unused_tcp_port();
  TempDir home_b;
  TempDir home_c;
  ChildProcess gate_b = start_other_gate(home_b.path(), port_b);
  ChildProcess gate_c = start_other_gate(home_c.path(), port_c);
  if (HasFailure()) return;
  // What each peer's mesh port says of its gate.
  std::vector<std::uint16_t> taken{port_b, port_c};
  const auto peer = [&](const fs::path& home, int ram_gb, std::uint16_t& http_port) {
    do {
      http_port = unused_tcp_port();
    } while (std::find(taken.begin(), taken.end(), http_port) != taken.end());
    taken.push_back(http_port);
    return start_standin(
        "grubwick", (home / "mesh.sock").string(),
        bj::value{{"methods",
                   {{"system.compute",
                     {{"result", {{"gpus", bj::array()}, {"ram_gb", ram_gb}, {"cpu_cores", 8}}}}},
                    {"system.load", {{"result", {{"load", 0.0}}}}}}}},
        {"--http", "--listen", "127.0.0.1:" + std::to_string(http_port)});
  };
  std::uint16_t mesh_b = 0;
  std::uint16_t mesh_c = 0;
  const ChildProcess peer_b = peer(home_b.path(), 8, mesh_b);
  const ChildProcess peer_c = peer(home_c.path(), 64, mesh_c);
  serve({{"HALVEX_GATE_ID", "alpha"},
         {"DISCOVERY_PROVIDER", std::nullopt},
         {"LYRION_MESH_PORT", std::nullopt},
         {"PLASMODIUM_PEERS", "gate-b@127.0.0.1:" + std::to_string(mesh_b) +
                                  ",gate-c@127.0.0.1:" + std::to_string(mesh_c)}});

  EXPECT_EQ(run_graph("auto", R"([graph.env]
gate-b = "tcp://127.0.0.1:)" + std::to_string(port_b) +
                                  R"("
gate-c = "tcp://127.0.0.1:)" + std::to_string(port_c) +
                                  R"("

[[nodes]]
id = "n"
gate = "auto"
[nodes.compute_requirements]
min_ram_gb = 6
[nodes.operation]
name = "log.info"
[nodes.operation.params]
message = "sent to the roomiest gate"
)"),
            "completed");
  expect_in_order({"🧬 Daroruradu dispatch: node 'n' → gate 'gate-c' (score=4, )",
                   "   ✓ Node n completed on gate 'gate-c'"});
  std::string c_seen;
  EXPECT_TRUE(read_stdout_until(gate_c, "📝 sent to the roomiest gate", c_seen, 30s)) << c_seen;
}

}  // namespace
}  // namespace halvex::test_support
