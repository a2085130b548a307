// `halvex continuous` end to end: the dry-run plan, the refusal of another coordination, a 20 Hz
// session whose node feeds its answer back to itself through a recording stand-in vantle and is
// stopped with SIGINT, and a session whose vantle is missing. Then the Neural API's sessions
// through a real `halvex neural-api`.

#include "e2e/private_server.hpp"
#include "e2e/run_halvex.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

void write_text(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

// The lines of `text` that contain `wanted`, each found after the one before it; the first
// missing one is reported.
std::string first_missing_in_order(const std::string& text,
                                   const std::vector<std::string>& wanted) {
  std::size_t from = 0;
  for (const auto& line : wanted) {
    const auto at = text.find(line, from);
    if (at == std::string::npos) return line;
    from = at + line.size();
  }
  return {};
}

std::vector<std::string> file_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Everything the child still writes on standard output, until it closes.
std::string rest_of_stdout(ChildProcess& child) {
  std::string text;
  while (auto line = child.read_stdout_line(10s)) text += *line + "\n";
  return text;
}

ChildProcess start_continuous(const fs::path& graph, const fs::path& socket_dir) {
  SpawnOptions options;
  options.capture_stdout = true;
  options.env = {{"HALVEX_SOCKET_DIR", socket_dir.string()}, {"SPDLOG_LEVEL", "info"}};
  return ChildProcess::spawn(
             {built_executable("halvex").value().string(), "continuous", graph.string()},
             std::move(options))
      .value();
}

// The vantle "sens" of the feedback graph: it answers sensor.read with {"v":1} and records every
// request it gets in `record`.
ChildProcess start_sensor(const fs::path& socket_dir, const fs::path& record) {
  return start_standin("ferrox", (socket_dir / "sens.sock").string(),
                       bj::parse(R"({"methods":{"sensor.read":{"result":{"v":1}}}})"),
                       {"--name", "sens", "--record", record.string()});
}

constexpr std::string_view kFeedbackGraph =
    "[graph]\nid = \"h\"\ncoordination = \"continuous\"\ntick = [20]\n"
    "[[graph.nodes]]\nid = \"n\"\nname = \"n\"\ncapability = \"sensor.read\"\n"
    "feedback_to = \"n\"\n[graph.nodes.config]\nvantle = \"sens\"\n";

TEST(ContinuousCommandE2e, DryRunPlansAndOtherCoordinationsAreRefused) {
  TempDir dir;
  write_text(dir.path() / "g.toml",
             "[graph]\nid = \"g\"\ncoordination = \"continuous\"\n"
             "[[graph.nodes]]\nid = \"a\"\nname = \"a\"\n"
             "[[graph.nodes]]\nid = \"b\"\nname = \"b\"\ndepends_on = [\"a\"]\n"
             "capability = \"sensor.read\"\nbudget_ms = 16\nfeedback_to = \"a\"\n"
             "[graph.nodes.config]\nvantle = \"sens\"\n");
  write_text(dir.path() / "p.toml",
             "[graph]\nid = \"p\"\ncoordination = \"pipeline\"\n"
             "[[graph.nodes]]\nid = \"a\"\nname = \"a\"\n");
  write_text(dir.path() / "z.toml",
             "[graph]\nid = \"z\"\ncoordination = \"continuous\"\ntick = { target_hz = 0 }\n");
  const EnvChanges env{{"SPDLOG_LEVEL", "info"}};

  const auto plan = run_halvex({"continuous", (dir.path() / "g.toml").string(), "-n"}, env);
  EXPECT_EQ(plan.status.code, 0) << plan.out << plan.err;
  EXPECT_EQ(
      first_missing_in_order(
          plan.out,
          {"halvex Continuous Mode", "  id:    g (2 nodes @ 60 Hz)",
           "  [dry run] Would execute continuous loop:", "    a : (none) @ (auto) [budget -]",
           "    b : sensor.read @ sens [budget 16ms] -> feedback to a", "  feedback edges: 1"}),
      "")
      << plan.out;

  struct Refusal {
    std::string file;
    std::string message;
  };
  const Refusal refusals[] = {
      {"p.toml", "Graph 'p' uses Pipeline coordination, expected Continuous"},
      {"z.toml", "Graph 'z' has tick target_hz 0; it must be above 0"},
      {"none.toml", "Graph file not found: " + (dir.path() / "none.toml").string()},
  };
  for (const Refusal& r : refusals) {
    const auto run = run_halvex({"continuous", (dir.path() / r.file).string()}, env);
    EXPECT_EQ(run.status.code, 1) << r.file;
    EXPECT_NE((run.out + run.err).find(r.message), std::string::npos) << run.out << run.err;
  }
}

TEST(ContinuousCommandE2e, FeedsTheNodesAnswerBackAndStopsOnSigint) {
  TempDir dir;
  fs::create_directories(dir.path() / "run");
  write_text(dir.path() / "h.toml", std::string(kFeedbackGraph));
  const fs::path record = dir.path() / "sens.jsonl";
  ChildProcess sens = start_sensor(dir.path() / "run", record);

  ChildProcess halvex = start_continuous(dir.path() / "h.toml", dir.path() / "run");
  // An answer is fed back only when it came within the node's time limit (twice the tick
  // period), which a loaded machine can miss on any one tick: some later request carries it.
  const auto carries_feedback = [](const std::string& line) {
    return line.find("_feedback") != std::string::npos;
  };
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  std::vector<std::string> requests;
  for (;;) {
    requests = file_lines(record);
    if (std::any_of(requests.begin(), requests.end(), carries_feedback) ||
        std::chrono::steady_clock::now() >= give_up) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(requests.size(), 2u);
  const bj::value first = bj::parse(requests[0]);
  EXPECT_EQ(first.at("method"), "sensor.read");
  EXPECT_EQ(first.at("params"), bj::object());
  const auto fed = std::find_if(requests.begin(), requests.end(), carries_feedback);
  ASSERT_NE(fed, requests.end());
  EXPECT_EQ(bj::parse(*fed).at("params"), bj::parse(R"({"_feedback":{"v":1}})"));

  halvex.send_signal(SIGINT);
  const auto status = halvex.wait_for_exit(30s);
  const std::string out = rest_of_stdout(halvex);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << out;
  EXPECT_EQ(first_missing_in_order(
                out, {"Continuous session starting: h @ 20 Hz", "Shutdown signal received",
                      "Session stop requested: h",
                      "Continuous session stopped: h (total ticks: ", "Continuous session ended."}),
            "")
      << out;
  EXPECT_EQ(out.find("socket not found"), std::string::npos) << out;
}

// Below 10 Hz a period is longer than the default accumulator ceiling; the session still ticks at
// the rate it was given.
TEST(ContinuousCommandE2e, TicksBelowTenHertz) {
  TempDir dir;
  fs::create_directories(dir.path() / "run");
  std::string graph(kFeedbackGraph);
  graph.replace(graph.find("tick = [20]"), 11, "tick = [5]");
  write_text(dir.path() / "h.toml", graph);
  const fs::path record = dir.path() / "sens.jsonl";
  ChildProcess sens = start_sensor(dir.path() / "run", record);

  ChildProcess halvex = start_continuous(dir.path() / "h.toml", dir.path() / "run");
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (file_lines(record).size() < 3 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(file_lines(record).size(), 3u);
  halvex.send_signal(SIGINT);
  const auto status = halvex.wait_for_exit(30s);
  const std::string out = rest_of_stdout(halvex);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << out;
  EXPECT_NE(out.find("Continuous session starting: h @ 5 Hz"), std::string::npos) << out;
  EXPECT_EQ(out.find("(total ticks: 0)"), std::string::npos) << out;
}

TEST(ContinuousCommandE2e, RunsOnWithoutItsVantle) {
  TempDir dir;
  fs::create_directories(dir.path() / "run");
  write_text(dir.path() / "h.toml", std::string(kFeedbackGraph));
  ChildProcess halvex = start_continuous(dir.path() / "h.toml", dir.path() / "run");
  std::string seen;
  while (auto line = halvex.read_stdout_line(20s)) {
    seen += *line + "\n";
    if (line->find("Node n error on tick") != std::string::npos) break;
  }
  EXPECT_EQ(
      first_missing_in_order(
          seen,
          {"Vantle 'sens' socket not found: " + (dir.path() / "run" / "sens.sock").string(),
           "Missing 1 vantle socket(s) — nodes will fail until vantles start",
           "Starting continuous execution...",
           "Node n error on tick 1: Connect to " + (dir.path() / "run" / "sens.sock").string()}),
      "")
      << seen;
  EXPECT_TRUE(halvex.running());
  halvex.send_signal(SIGINT);
  const auto status = halvex.wait_for_exit(30s);
  const std::string out = rest_of_stdout(halvex);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << out;
  EXPECT_NE(out.find("Continuous session ended."), std::string::npos) << out;
}

TEST(ContinuousSessionsE2e, StartPauseAndRefuseThroughTheNeuralApi) {
  TempDir dir;
  fs::create_directories(dir.path() / "run");
  fs::create_directories(dir.path() / "graphs");
  // The node is skipped on every tick, so the session needs no provider.
  write_text(dir.path() / "graphs" / "c.toml",
             "[graph]\nid = \"c\"\ncoordination = \"continuous\"\ntick = [50]\n"
             "[[graph.nodes]]\nid = \"a\"\nname = \"a\"\ncondition = \"false\"\n");
  write_text(dir.path() / "graphs" / "z.toml",
             "[graph]\nid = \"z\"\ncoordination = \"continuous\"\ntick = [0]\n");
  const PrivateServer gate(dir.path());

  const auto refused = gate.ask("graph.start_continuous", bj::object{{"graph_id", "z"}});
  EXPECT_EQ(refused.at("error").at("message"),
            "Internal error: Graph 'z' has tick target_hz 0; it must be above 0 and at most "
            "2000000000 ticks per second");

  const auto started = gate.ask("graph.start_continuous", bj::object{{"graph_id", "c"}});
  ASSERT_TRUE(started.as_object().contains("result")) << started;
  const bj::value session_id = started.at("result").at("session_id");
  // The state as the listing shows it once it is `wanted` (bounded wait: the loop starts in a task
  // of its own and takes one command per pass).
  const auto state_becomes = [&](std::string_view wanted) {
    bj::value state;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
      const auto status = gate.ask("graph.tick_status", nullptr).at("result");
      if (status.at("count") != 1) return bj::value("listing without the session");
      state = status.at("sessions").at(0).at("state");
      if (state == bj::value(wanted)) break;
      std::this_thread::sleep_for(10ms);
    }
    return state;
  };
  EXPECT_EQ(state_becomes("Running"), "Running");
  const auto paused = gate.ask("graph.pause_continuous", bj::object{{"session_id", session_id}});
  EXPECT_EQ(paused.at("result"), (bj::object{{"command", "pause"}, {"session_id", session_id}}));
  EXPECT_EQ(state_becomes("Paused"), "Paused");
  const auto stopped = gate.ask("graph.stop_continuous", bj::object{{"session_id", session_id}});
  EXPECT_EQ(stopped.at("result").at("command"), "stop");
  EXPECT_EQ(gate.ask("graph.tick_status", nullptr).at("result").at("count"), 0);
}

// A tick value no clock can keep is refused with a text that says what the value must be: an
// infinity is no duration, however large.
TEST(ContinuousSessionsE2e, TickValuesThatAreNotFiniteAreRefusedAsSuch) {
  TempDir dir;
  fs::create_directories(dir.path() / "run");
  fs::create_directories(dir.path() / "graphs");
  const struct {
    const char* id;
    const char* tick;
    const char* node;
    const char* message;
  } cases[] = {
      {"a", "tick = { target_hz = 30, max_accumulator_ms = inf }", "",
       "Graph 'a' has tick max_accumulator_ms inf; it must be a finite number of 0 or more"},
      {"b", "tick = { target_hz = 30, budget_warning_ms = inf }", "",
       "Graph 'b' has tick budget_warning_ms inf; it must be a finite number of 0 or more"},
      {"c", "tick = [30, 100, nan]", "",
       "Graph 'c' has tick budget_warning_ms nan; it must be a finite number of 0 or more"},
      {"d", "tick = { target_hz = 30, max_accumulator_ms = -1 }", "",
       "Graph 'd' has tick max_accumulator_ms -1; it must be a finite number of 0 or more"},
      {"e", "tick = [30]", "budget_ms = inf\n",
       "Node 'n' of graph 'e' has budget_ms inf; it must be a finite number of 0 or more"},
  };
  for (const auto& c : cases) {
    write_text(dir.path() / "graphs" / (std::string(c.id) + ".toml"),
               std::string("[graph]\nid = \"") + c.id + "\"\ncoordination = \"continuous\"\n" +
                   c.tick + "\n[[graph.nodes]]\nid = \"n\"\nname = \"n\"\n" + c.node);
  }
  const PrivateServer gate(dir.path());
  for (const auto& c : cases) {
    const auto refused = gate.ask("graph.start_continuous", bj::object{{"graph_id", c.id}});
    EXPECT_EQ(refused.at("error"),
              bj::value(bj::object{{"code", -32603},
                                   {"message", std::string("Internal error: ") + c.message}}))
        << refused;
  }
  EXPECT_EQ(gate.ask("graph.tick_status", nullptr).at("result").at("count"), 0);
}

// A continuous graph saved through graph.save keeps its clock: graph.get shows it, a graph.get
// answer saved again keeps it too, and a session of the saved graph ticks at the rate it was
// written with. A clock that a session would refuse, or that does not read as one, is refused at
// the save and nothing is stored.
TEST(ContinuousSessionsE2e, ASavedGraphKeepsItsTick) {
  TempDir dir;
  fs::create_directories(dir.path() / "run");
  fs::create_directories(dir.path() / "graphs");
  PrivateServer gate(dir.path(), {.log_filter = "info"});
  const auto document = [](const std::string& id, const std::string& tick) {
    return bj::object{{"toml", "[graph]\nid = \"" + id + "\"\ncoordination = \"continuous\"\n" +
                                   tick + "\n[[graph.nodes]]\nid = \"a\"\nname = \"a\"\n"}};
  };
  ASSERT_EQ(gate.ask("graph.save", document("s30", "[graph.tick]\ntarget_hz = 30.0")).at("result"),
            (bj::object{{"graph_id", "s30"}, {"location", "runtime"}}));
  const bj::value tick =
      bj::object{{"budget_warning_ms", 4.0}, {"max_accumulator_ms", 100.0}, {"target_hz", 30.0}};
  bj::value got = gate.ask("graph.get", bj::object{{"graph_id", "s30"}}).at("result");
  ASSERT_TRUE(got.as_object().contains("tick")) << got;
  EXPECT_EQ(got.at("tick"), tick) << got;
  got.as_object()["id"] = "again";
  ASSERT_TRUE(gate.ask("graph.save", got).as_object().contains("result"));
  EXPECT_EQ(gate.ask("graph.get", bj::object{{"graph_id", "again"}}).at("result").at("tick"), tick);

  const auto started = gate.ask("graph.start_continuous", bj::object{{"graph_id", "s30"}});
  ASSERT_TRUE(started.as_object().contains("result")) << started;
  EXPECT_TRUE(gate.await_log_line("Continuous session starting: s30 @ 30 Hz"));
  gate.ask("graph.stop_continuous",
           bj::object{{"session_id", started.at("result").at("session_id")}});

  const struct {
    const char* tick;
    const char* message;
  } refusals[] = {
      {"[graph.tick]\ntarget_hz = nan",
       "Internal error: Graph 'r' has tick target_hz nan; it must be above 0 and at most "
       "2000000000 ticks per second"},
      {"tick = [0]",
       "Internal error: Graph 'r' has tick target_hz 0; it must be above 0 and at most "
       "2000000000 ticks per second"},
      {"tick = { target_hz = 30, budget_warning_ms = -1 }",
       "Internal error: Graph 'r' has tick budget_warning_ms -1; it must be a finite number of 0 "
       "or more"},
      {"tick = \"fast\"", "Internal error: Failed to parse TOML graph from 'toml' field"},
      {"[graph.tick]\nmax_accumulator_ms = 5.0",
       "Internal error: Failed to parse TOML graph from 'toml' field"},
  };
  for (const auto& refusal : refusals) {
    const bj::value answer = gate.ask("graph.save", document("r", refusal.tick));
    ASSERT_TRUE(answer.as_object().contains("error")) << refusal.tick << "\n" << answer;
    EXPECT_EQ(answer.at("error").at("message"), refusal.message) << refusal.tick;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "runtime_graphs" / "r.toml"));
}

// A node of a saved continuous graph keeps its name: a session of the saved graph routes the
// node's capability to the vantle of that name, `<name>-<family>.sock`, as a session of the
// document itself does, and not to one named after the node's id.
TEST(ContinuousSessionsE2e, ASavedGraphsNodeNameNamesItsSocket) {
  TempDir dir;
  fs::create_directories(dir.path() / "run");
  fs::create_directories(dir.path() / "graphs");
  PrivateServer gate(dir.path(),
                     {.family_id = "fam1",
                      .log_filter = "warn,halvex_atomic_deploy::handlers::graph::continuous=debug",
                      .env = {{"HALVEX_ZRQN_ENFORCE", "false"}}});
  const std::string document =
      "[graph]\nid = \"named\"\ncoordination = \"continuous\"\n[[graph.nodes]]\nid = \"a\"\n"
      "name = \"renderer\"\ncapability = \"render.frame\"\n";
  const auto saved = gate.ask("graph.save", bj::object{{"toml", document}});
  ASSERT_TRUE(saved.as_object().contains("result")) << saved;

  const auto started = gate.ask("graph.start_continuous", bj::object{{"graph_id", "named"}});
  ASSERT_TRUE(started.as_object().contains("result")) << started;
  const std::vector<std::string> lines =
      gate.log_lines_through("Continuous graph: registering render.frame");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with("/renderer-fam1.sock")) << lines.back();
  gate.ask("graph.stop_continuous",
           bj::object{{"session_id", started.at("result").at("session_id")}});
}

}  // namespace
}  // namespace halvex::test_support
