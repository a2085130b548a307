// The gate's own sockets under names of its own, with the real executable: `halvex api --socket
// DIR/own-http.sock` and `halvex neural-api --socket DIR/own-brain.sock` serve inside the socket
// directory that they scan, beside stand-ins of the tower's vantles. Through a discovery pass (the
// one every sweep runs, asked for with "topology.rescan"), the socket-directory health sweep, the
// stale socket clean-up and the vantle listings of both APIs, no socket of the gate is taken for a
// vantle's; a second start at its sockets is refused with the in-use error alone; and no ERROR
// line is logged.

#include "e2e/api_socket_client.hpp"
#include "e2e/run_halvex.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::test_support::own_sockets_e2e {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// One serving mode with socket names of its own: its arguments, the family its vantles carry,
// and the file names of every socket it binds in the socket directory.
struct Mode {
  std::string name;
  std::vector<std::string> args;
  std::string family;
  std::string neural_api;
  std::string http_api;
  std::vector<std::string> own_sockets;
  fs::path socket_dir;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

bool is_error_line(std::string_view line) { return line.find(" ERROR ") != std::string::npos; }

class OwnSocketsE2e : public ::testing::Test {
 protected:
  OwnSocketsE2e() {
    fs::create_directories(graphs_dir_);
    // The gate's graph of the tower, which it reads its translations from.
    std::ofstream(graphs_dir_ / "tower_atomic_bootstrap.toml")
        << "[graph]\nid = \"tower_atomic_bootstrap\"\n\n[[nodes]]\nid = \"up\"\n"
           "node_type = \"log.info\"\n[nodes.config]\nmessage = \"up\"\n";
    std::ofstream(graphs_dir_ / "sweep.toml")
        << "[graph]\nid = \"sweep\"\n\n[[nodes]]\nid = \"h\"\nnode_type = \"health.check_all\"\n";
  }

  static std::string socket_of(const Mode& mode, std::string_view name) {
    return (mode.socket_dir / name).string();
  }

  // The modes, each with a socket directory of its own: what one leaves behind is no concern of
  // the next.
  std::vector<Mode> modes() const {
    const fs::path api = dir_.path() / "api";
    const fs::path neural_api = dir_.path() / "neural-api";
    std::vector<Mode> all = {
        {"api",
         {"api", "--socket", (api / "own-http.sock").string()},
         "default",
         "neural-api-default.sock",
         "own-http.sock",
         // The embedded Neural API serves the HTTP API beside its socket as well.
         {"own-http.sock", "neural-api-default.sock", "neural-api-default.tarpc.sock",
          "halvex-api-default.sock"},
         api},
        {"neural-api",
         {"neural-api", "--family-id", "f", "--graphs-dir", graphs_dir_.string(), "--socket",
          (neural_api / "own-brain.sock").string()},
         "f",
         "own-brain.sock",
         "halvex-api-f.sock",
         {"own-brain.sock", "own-brain.tarpc.sock", "halvex-api-f.sock"},
         neural_api},
    };
    for (const Mode& mode : all) fs::create_directories(mode.socket_dir);
    return all;
  }

  // No family in the environment: the Neural API then serves plain JSON-RPC clients. The
  // HTTP API answers without tokens, from its built-in data where it has no vantles.
  EnvChanges env(const Mode& mode) const {
    return private_halvex_env(dir_.path(), mode.socket_dir, "",
                              {{"FAMILY_ID", std::nullopt},
                               {"HALVEX_FAMILY_ID", std::nullopt},
                               {"HALVEX_DARK_FOREST", "0"},
                               {"HALVEX_STANDALONE_MODE", "true"},
                               {"SPDLOG_LEVEL", "info"}});
  }

  ChildProcess start(const Mode& mode) {
    std::vector<std::string> argv = mode.args;
    argv.insert(argv.begin(), built_executable("halvex").value().string());
    SpawnOptions options;
    options.capture_stdout = true;
    options.env = env(mode);
    // `api` finds its graphs in "graphs" of its working directory.
    options.working_directory = dir_.path();
    return ChildProcess::spawn(std::move(argv), std::move(options)).value();
  }

  bj::value ask(const Mode& mode, std::string_view method, const bj::value& params = {}) {
    auto client = LineClient::connect_unix(socket_of(mode, mode.neural_api));
    EXPECT_TRUE(client) << method;
    if (!client) return {};
    auto answer = client->call(method, params.is_null() ? bj::value(bj::object()) : params, 60s);
    EXPECT_TRUE(answer) << method;
    return answer ? *answer : bj::value();
  }

  // Runs the graph "sweep" to its end.
  void run_health_sweep(const Mode& mode) {
    const bj::value started = ask(mode, "graph.execute", bj::object{{"graph_id", "sweep"}});
    const bj::value* execution =
        started.is_object() ? started.as_object().if_contains("result") : nullptr;
    ASSERT_TRUE(execution && execution->is_object()) << bj::serialize(started);
    const bj::value id = execution->as_object().at("execution_id");
    for (const auto until = deadline_in(60s); std::chrono::steady_clock::now() < until;) {
      const bj::value status = ask(mode, "graph.status", bj::object{{"execution_id", id}});
      if (status.at("result").at("state") != "running") return;
    }
    ADD_FAILURE() << "the health sweep did not end";
  }

  // Stand-ins of the security and the discovery vantle of the mode's family: with both there the
  // gate starts at once, coordinated.
  std::vector<ChildProcess> start_tower(const Mode& mode) const {
    std::vector<ChildProcess> tower;
    for (const char* vantle : {"ferrox", "lyrion"}) {
      tower.push_back(start_standin(vantle, socket_of(mode, vantle_socket(mode, vantle))));
    }
    return tower;
  }
  static std::string vantle_socket(const Mode& mode, std::string_view vantle) {
    return std::string(vantle) + "-" + mode.family + ".sock";
  }

  // The mode, started, once its start-up (which ends with the first discovery pass over the
  // socket directory) is over and every socket of its own is bound; `log` holds what it logged.
  ChildProcess serve(const Mode& mode, std::string& log) {
    ChildProcess halvex = start(mode);
    EXPECT_TRUE(read_stdout_until(halvex, "Neural API server accepting UDS connections", log, 60s))
        << log;
    for (const std::string& own : mode.own_sockets) {
      EXPECT_TRUE(wait_for_unix_socket(socket_of(mode, own), deadline_in(60s), &halvex)) << own;
    }
    return halvex;
  }

  // The tower, then the mode served beside it (as `serve` has it), with what it logged. Members
  // end in reverse order: halvex before its tower.
  struct Gate {
    std::vector<ChildProcess> tower;
    std::string log;
    ChildProcess halvex;
  };
  Gate serve_gate(const Mode& mode) {
    std::vector<ChildProcess> tower = start_tower(mode);
    std::string log;
    ChildProcess halvex = serve(mode, log);
    return Gate{std::move(tower), std::move(log), std::move(halvex)};
  }

  // Stops `halvex` and adds the rest of what it logged to `log`.
  static void stop(ChildProcess& halvex, std::string& log) {
    halvex.send_signal(SIGTERM);
    ASSERT_TRUE(halvex.wait_for_exit(30s).has_value()) << "halvex did not stop on SIGTERM";
    while (auto line = halvex.read_stdout_line(0ms)) log += *line + "\n";
  }

  static void expect_no_error_line(const std::string& text) {
    for (const std::string& line : lines_of(text)) EXPECT_FALSE(is_error_line(line)) << line;
  }

  TempDir dir_;
  fs::path graphs_dir_ = dir_.path() / "graphs";
};

TEST_F(OwnSocketsE2e, ScansProbesAndCleanUpPassOverTheGatesOwnSocketsUnderAnyName) {
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.name);
    Gate gate = serve_gate(mode);
    if (HasFailure()) return;

    const bj::value rescan = ask(mode, "topology.rescan");
    EXPECT_EQ(rescan.at("result").at("rescanned"), true) << bj::serialize(rescan);
    ASSERT_NO_FATAL_FAILURE(run_health_sweep(mode));
    const bj::value cleanup = ask(mode, "cleanup.sockets");
    std::vector<std::string> active;
    for (const bj::value& path : cleanup.at("result").at("active").as_array()) {
      active.emplace_back(path.as_string());
    }
    std::sort(active.begin(), active.end());
    EXPECT_EQ(active, (std::vector<std::string>{socket_of(mode, vantle_socket(mode, "ferrox")),
                                                socket_of(mode, vantle_socket(mode, "lyrion"))}))
        << bj::serialize(cleanup);
    EXPECT_EQ(cleanup.at("result").at("removed"), bj::array()) << bj::serialize(cleanup);
    std::vector<std::string> answers = {bj::serialize(ask(mode, "topology.vantles"))};
    for (const char* target :
         {"/api/v1/capabilities", "/api/v1/vantles", "/api/v1/discovery/vantles"}) {
      answers.push_back(
          api_socket::get_over_api_socket(socket_of(mode, mode.http_api), target, 60s));
      EXPECT_NE(answers.back().find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answers.back();
    }
    ASSERT_NO_FATAL_FAILURE(stop(gate.halvex, gate.log));

    // The sweep saw the two vantles alone.
    EXPECT_NE(gate.log.find("   ✅ 2 healthy, 0 unhealthy out of 2 sockets"), std::string::npos)
        << gate.log;
    expect_no_error_line(gate.log);
    for (const std::string& own : mode.own_sockets) {
      const std::string stem = own.substr(0, own.size() - std::string_view(".sock").size());
      for (const std::string& answer : answers) {
        EXPECT_EQ(answer.find(own), std::string::npos) << own << " listed in " << answer;
        EXPECT_EQ(answer.find("\"" + stem + "\""), std::string::npos)
            << stem << " listed in " << answer;
      }
      for (const std::string& line : lines_of(gate.log)) {
        const bool warns = line.find(" WARN ") != std::string::npos;
        EXPECT_FALSE(warns && line.find(stem) != std::string::npos) << line;
      }
    }
  }
}

// A second start at the sockets of a running gate is refused with the in-use error alone, and
// the running gate logs nothing about it at ERROR level.
TEST_F(OwnSocketsE2e, ASecondStartIsRefusedWithTheInUseErrorAlone) {
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.name);
    Gate gate = serve_gate(mode);
    if (HasFailure()) return;

    const CompletedRun second = run_halvex(mode.args, env(mode));
    EXPECT_EQ(second.status.code, 1) << second.out << second.err;
    const std::string output = second.out + second.err;
    EXPECT_NE(output.find(" is in use by a running server"), std::string::npos) << output;
    EXPECT_EQ(output.find("stale socket"), std::string::npos) << output;
    expect_no_error_line(output);

    ASSERT_NO_FATAL_FAILURE(stop(gate.halvex, gate.log));
    expect_no_error_line(gate.log);
  }
}

}  // namespace
}  // namespace halvex::test_support::own_sockets_e2e
