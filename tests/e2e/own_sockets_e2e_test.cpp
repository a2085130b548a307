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

// How the gate's sockets are reached besides the paths it binds: directory links made before
// it starts, and links to its sockets made in the socket directory once it serves them. Names
// are under the test's directory.
struct LinkLayout {
  std::string name;
  std::string socket_dir;  // HALVEX_SOCKET_DIR, where the tower serves
  std::string bind_dir;    // where `--socket` puts the gate's socket
  std::vector<std::pair<std::string, std::string>> dir_links;  // link → the directory it names
  bool hard_links = false;
  std::vector<std::pair<std::string, std::string>> socket_links;  // in the socket directory
};

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Wherever a link leads a scan to the gate's sockets, they are still its own: discovery does not
// register the gate as a vantle, the listings, the clean-up and the health sweep show only the
// tower's vantles, the binary-RPC sidecar is never probed, and a call of a capability no vantle
// serves fails at once with the error it has without any link, forwarded nowhere (the log stays
// as small as the start-up's). And wherever a scan meets a vantle's socket under more than one
// name (two socket directories that are one, a link beside it), the vantle is listed, probed and
// swept once.
TEST_F(OwnSocketsE2e, TheGateReachedThroughALinkIsNoVantle) {
  const std::vector<std::pair<std::string, std::string>> links_to_the_gate = {
      {"mirror-f.sock", "brain-f.sock"}, {"mirror-f.tarpc.sock", "brain-f.tarpc.sock"}};
  const std::vector<LinkLayout> layouts = {
      {"no link", "run", "run", {}, false, {}},
      {"symbolic links in the socket directory", "run", "run", {}, false, links_to_the_gate},
      {"hard links in the socket directory", "run", "run", {}, true, links_to_the_gate},
      {"socket directory named through a link", "named", "real", {{"named", "real"}}, false, {}},
      {"socket bound through a link", "real", "named", {{"named", "real"}}, false, {}},
      {"runtime directory's vellix linked to the socket directory",
       "run",
       "run",
       {{"vellix", "run"}},
       false,
       {}},
      {"socket directory and the runtime directory's vellix both links to one directory",
       "named",
       "real",
       {{"named", "real"}, {"vellix", "real"}},
       false,
       {}},
      {"a hard link beside a vantle's socket",
       "run",
       "run",
       {},
       true,
       {{"ferrox-again-f.sock", "ferrox-f.sock"}}},
  };
  const bj::value unserved = {{"capability", "learning"}, {"operation", "train"}};
  std::optional<std::string> usual_error;
  for (const LinkLayout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TempDir dir;
    // The sweep alone: the gate takes its translations from the graph it carries, whose
    // registrations name vantles that are not running here.
    const fs::path graphs = dir.path() / "graphs";
    fs::create_directories(graphs);
    fs::copy_file(graphs_dir_ / "sweep.toml", graphs / "sweep.toml");
    for (const auto& [link, target] : layout.dir_links) {
      fs::create_directories(dir.path() / target);
      fs::create_directory_symlink(dir.path() / target, dir.path() / link);
    }
    const fs::path socket_dir = dir.path() / layout.socket_dir;
    fs::create_directories(socket_dir);
    fs::create_directories(dir.path() / layout.bind_dir);
    const Mode mode{layout.name,
                    {"neural-api", "--family-id", "f", "--graphs-dir", graphs.string(), "--socket",
                     (dir.path() / layout.bind_dir / "brain-f.sock").string()},
                    "f",
                    "brain-f.sock",
                    "halvex-api-f.sock",
                    {"brain-f.sock", "brain-f.tarpc.sock", "halvex-api-f.sock"},
                    socket_dir};
    std::vector<ChildProcess> tower = start_tower(mode);
    ChildProcess halvex = [&] {
      std::vector<std::string> argv = mode.args;
      argv.insert(argv.begin(), built_executable("halvex").value().string());
      SpawnOptions options;
      options.capture_stdout = true;
      options.env = private_halvex_env(dir.path(), socket_dir, "",
                                       {{"FAMILY_ID", std::nullopt},
                                        {"HALVEX_FAMILY_ID", std::nullopt},
                                        {"HALVEX_DARK_FOREST", "0"},
                                        {"HALVEX_STANDALONE_MODE", "true"},
                                        {"SPDLOG_LEVEL", "info"}});
      return ChildProcess::spawn(std::move(argv), std::move(options)).value();
    }();
    std::string log;
    ASSERT_TRUE(read_stdout_until(halvex, "Neural API server accepting UDS connections", log, 60s))
        << log;
    for (const std::string& own : mode.own_sockets) {
      ASSERT_TRUE(wait_for_unix_socket(socket_of(mode, own), deadline_in(60s), &halvex)) << own;
    }
    for (const auto& [link, target] : layout.socket_links) {
      if (layout.hard_links) {
        fs::create_hard_link(socket_dir / target, socket_dir / link);
      } else {
        fs::create_symlink(socket_dir / target, socket_dir / link);
      }
    }
    const std::size_t start_up_lines = line_count(log);

    EXPECT_EQ(ask(mode, "topology.rescan").at("result").at("rescanned"), true);
    const bj::value call = ask(mode, "capability.call", unserved);
    ASSERT_TRUE(call.as_object().contains("error")) << bj::serialize(call);
    // The error names the socket directory, which is the layout's own.
    std::string error = bj::serialize(call.at("error"));
    for (auto at = error.find(socket_dir.string()); at != std::string::npos;
         at = error.find(socket_dir.string())) {
      error.replace(at, socket_dir.string().size(), "SOCKET_DIR");
    }
    if (!usual_error) usual_error = error;
    EXPECT_EQ(error, *usual_error);
    ASSERT_NO_FATAL_FAILURE(run_health_sweep(mode));
    const bj::value cleanup = ask(mode, "cleanup.sockets");
    // Each of the tower's vantles once, under whichever of its names the sweep met first.
    std::vector<std::string> swept;
    for (const bj::value& path : cleanup.at("result").at("active").as_array()) {
      const std::string name = fs::path(std::string(path.as_string())).filename().string();
      swept.push_back(name.substr(0, name.find('-')));
    }
    std::sort(swept.begin(), swept.end());
    EXPECT_EQ(swept, (std::vector<std::string>{"ferrox", "lyrion"})) << bj::serialize(cleanup);
    const bj::value topology = ask(mode, "topology.vantles");
    // The entries of scanned sockets, whose socket is a plain path (a registration's is a URI).
    std::vector<std::string> listed;
    for (const bj::value& vantle : topology.at("result").at("vantles").as_array()) {
      if (vantle.at("socket").as_string().starts_with("unix://")) continue;
      listed.emplace_back(vantle.at("name").as_string());
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"ferrox", "lyrion"})) << bj::serialize(topology);
    const std::vector<std::string> answers = {bj::serialize(topology), bj::serialize(cleanup)};
    // The gate registers itself, under its own name, for what it serves itself; no registration
    // names a vantle of its sockets' names.
    const std::vector<std::string> registrations = {
        bj::serialize(ask(mode, "capability.list")),
        bj::serialize(ask(mode, "capability.discover", bj::object{{"capability", "graph"}}))};
    ASSERT_NO_FATAL_FAILURE(stop(halvex, log));

    for (const std::string& answer : answers) {
      for (const char* own : {"brain-f", "mirror-f", "\"brain\"", "\"mirror\""}) {
        EXPECT_EQ(answer.find(own), std::string::npos) << own << " listed in " << answer;
      }
    }
    for (const std::string& answer : registrations) {
      for (const char* own : {"mirror-f", "\"brain\"", "\"mirror\""}) {
        EXPECT_EQ(answer.find(own), std::string::npos) << own << " listed in " << answer;
      }
    }
    // The sweep saw the two vantles alone, and nothing went to the sidecar.
    EXPECT_NE(log.find("   ✅ 2 healthy, 0 unhealthy out of 2 sockets"), std::string::npos) << log;
    for (const std::string& line : lines_of(log)) {
      for (const char* seen :
           {"iscovered brain", "iscovered mirror", "tarpc connection failed", "connection limit"}) {
        EXPECT_EQ(line.find(seen), std::string::npos) << line;
      }
    }
    EXPECT_LT(line_count(log), start_up_lines + 200) << log.substr(0, 20000);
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
