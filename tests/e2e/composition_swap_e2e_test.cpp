// Self-test and test swap of a real `halvex neural-api`: its identity answer, and candidates
// that are short scripts running the stand-in vantle (or only exiting) on the socket halvex
// gives them. Whatever the outcome, no candidate process and no candidate socket remain.

#include "e2e/private_server.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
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

TEST(CompositionSwapE2e, SelfTestAndCandidateOutcomes) {
  TempDir dir;
  const fs::path run = dir.path() / "run";
  PrivateServer server(dir.path(),
                       {.env = {{"STANDIN_SCRIPT", std::nullopt}, {"VANTLE_SOCKET", std::nullopt}},
                        .working_directory = dir.path()});
  const auto ask = [&](std::string_view method, const bj::value& params) {
    return server.ask(method, params).at("result");
  };

  EXPECT_EQ(bj::serialize(ask("composition.self_test", nullptr)),
            R"({"capability_registry":"available","ipc":"json-rpc","ok":true,)"
            R"("role":"orchestrator","routes_loaded":true,"vantles_registered":0,)"
            R"("version":"4.57.0"})");
  EXPECT_EQ(
      bj::serialize(ask("composition.test_swap", bj::object{{"binary_path", "/nonexistent"}})),
      R"({"reason":"Binary not found: /nonexistent","validated":false})");

  // Each candidate records its pid, so that the test can tell it is gone afterwards.
  const std::string standin = built_executable("verovorIre/ferrox").value().string();
  const auto candidate = [&](const std::string& name, const std::optional<std::string>& answer) {
    const fs::path program = dir.path() / name;
    std::ofstream out(program);
    out << "#!/bin/sh\necho $$ > '" << program.string() << ".pid'\n";
    if (answer) {
      const fs::path script = dir.path() / (name + ".json");
      std::ofstream(script) << R"({"methods":{"composition.self_test":)" << *answer << "}}";
      out << "STANDIN_SCRIPT='" << script.string() << "' exec '" << standin << "' \"$@\"\n";
    } else {
      out << "exit 0\n";
    }
    out.close();
    fs::permissions(program, fs::perms::owner_all);
    return program.string();
  };

  struct Case {
    std::string name;
    std::optional<std::string> answer;  // none: a candidate that only exits
    bj::object params;
    std::string reason;  // empty: validated; else the beginning of the reason
  };
  std::vector<Case> cases = {
      {"good", R"({"result":{"ok":true,"version":"9.9.9"}})", {}, ""},
      {"okstring",
       R"({"result":{"ok":"true","version":"9.9.9"}})",
       {},
       "Candidate self_test returned ok=false"},
      {"silent", R"({"result":{"ok":true},"delay_ms":6000})", {}, "Candidate probe "},
      {"exits",
       std::nullopt,
       {{"timeout_secs", 1}},
       "Candidate did not create socket within timeout"},
  };
  const fs::path candidate_socket =
      run / "test-swap" / ("candidate-" + std::to_string(server.pid()) + ".sock");
  for (Case& c : cases) {
    const std::string program = candidate(c.name, c.answer);
    c.params["binary_path"] = program;
    const bj::value result = ask("composition.test_swap", c.params);
    EXPECT_EQ(result.at("binary_path"), program.c_str()) << c.name;
    if (c.reason.empty()) {
      EXPECT_EQ(result.at("validated"), true) << bj::serialize(result);
      EXPECT_EQ(result.at("candidate_version"), "9.9.9") << bj::serialize(result);
      EXPECT_EQ(result.at("current_version"), "4.57.0") << bj::serialize(result);
    } else {
      EXPECT_EQ(result.at("validated"), false) << bj::serialize(result);
      EXPECT_TRUE(result.at("reason").as_string().starts_with(c.reason)) << bj::serialize(result);
    }
    std::ifstream pid_file(program + ".pid");
    pid_t pid = 0;
    ASSERT_TRUE(pid_file >> pid) << c.name;
    EXPECT_EQ(::kill(pid, 0), -1) << c.name << ": the candidate still runs";
    EXPECT_FALSE(fs::exists(fs::symlink_status(candidate_socket))) << c.name;
  }
}

// Waits, for at most ten seconds, until `done` holds.
template <class Condition>
bool eventually(Condition done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A test swap ends with its caller, a queued one waits for its turn and then has its own time,
// and a candidate that ends by itself is reaped at once, not left a zombie until its test ends.
TEST(CompositionSwapE2e, TestsEndWithTheirCallerAndLeaveNoCandidateBehind) {
  TempDir dir;
  PrivateServer server(dir.path(),
                       {.env = {{"STANDIN_SCRIPT", std::nullopt}, {"VANTLE_SOCKET", std::nullopt}},
                        .working_directory = dir.path()});
  // Each candidate writes its pid, then exits at once or stays (its socket never comes) for as
  // long as the server lives, so that none outlives a failed test.
  const auto candidate = [&](const std::string& name, bool stays) {
    const fs::path program = dir.path() / name;
    std::ofstream(program) << "#!/bin/sh\necho $$ > '" << program.string() << ".pid.tmp' && mv '"
                           << program.string() << ".pid.tmp' '" << program.string() << ".pid'\n"
                           << (stays ? "while kill -0 " + std::to_string(server.pid()) +
                                           " 2>/dev/null; do sleep 0.2; done\n"
                                     : "exit 0\n");
    fs::permissions(program, fs::perms::owner_all);
    return program.string();
  };
  const auto pid_of = [&](const std::string& program) -> pid_t {
    pid_t pid = 0;
    std::ifstream(program + ".pid") >> pid;
    return pid;
  };
  const auto a_child = [&](pid_t pid) {
    for (const ProcessState& child : children_of(server.pid())) {
      if (child.pid == pid) return true;
    }
    return false;
  };
  const auto swap_request = [](const std::string& program, std::uint64_t timeout_secs) {
    return bj::serialize(
        bj::object{{"jsonrpc", "2.0"},
                   {"method", "composition.test_swap"},
                   {"params", bj::object{{"binary_path", program}, {"timeout_secs", timeout_secs}}},
                   {"id", 1}});
  };
  const fs::path candidate_socket =
      dir.path() / "run" / "test-swap" / ("candidate-" + std::to_string(server.pid()) + ".sock");

  // A test that waits nearly forever for its candidate's socket.
  const std::string sleeper = candidate("sleeper", true);
  auto abandoned = LineClient::connect_unix(server.socket()).value();
  ASSERT_TRUE(abandoned.send_line(swap_request(sleeper, 100'000)));
  ASSERT_TRUE(eventually([&] { return pid_of(sleeper) > 0; }));
  const pid_t sleeper_pid = pid_of(sleeper);
  EXPECT_TRUE(a_child(sleeper_pid));

  // Queued behind it, a test whose own time is shorter than the first one's run waits for its
  // turn all the same: its time-out is its candidate's, not its wait's.
  const std::string queued = candidate("queued", false);
  auto queued_client = LineClient::connect_unix(server.socket()).value();
  ASSERT_TRUE(queued_client.send_line(swap_request(queued, 0)));
  EXPECT_TRUE(server.ask("health", bj::object{}).as_object().contains("result"));
  EXPECT_FALSE(queued_client.input_waiting()) << "the queued test answered before its turn";

  // Its caller goes: the candidate is killed and reaped, its socket removed.
  { LineClient gone = std::move(abandoned); }
  EXPECT_TRUE(eventually([&] { return ::kill(sleeper_pid, 0) == -1 && errno == ESRCH; }))
      << describe_processes(children_of(server.pid()));

  // The queued test then has its turn, and the verdict of its own candidate.
  const auto queued_line = queued_client.read_line(60s).value();
  ASSERT_TRUE(queued_line);
  const bj::value queued_answer = bj::parse(*queued_line);
  EXPECT_EQ(queued_answer.at("result"),
            bj::value(bj::object{{"binary_path", queued},
                                 {"reason", "Candidate did not create socket within timeout"},
                                 {"timeout_secs", 0},
                                 {"validated", false}}))
      << *queued_line;
  EXPECT_FALSE(fs::exists(fs::symlink_status(candidate_socket)));

  // The next tests have the turn: one without time to wait answers at once, and a candidate that
  // serves its self-test validates.
  const std::string quick = candidate("quick", false);
  const bj::value answered =
      server.ask("composition.test_swap", bj::object{{"binary_path", quick}, {"timeout_secs", 0}});
  EXPECT_EQ(answered.at("result").at("reason"), "Candidate did not create socket within timeout")
      << bj::serialize(answered);
  const fs::path script = dir.path() / "good.json";
  std::ofstream(script) << R"({"methods":{"composition.self_test":{"result":{"ok":true}}}})";
  const fs::path good = dir.path() / "good";
  std::ofstream(good) << "#!/bin/sh\nSTANDIN_SCRIPT='" << script.string() << "' exec '"
                      << built_executable("verovorIre/ferrox").value().string() << "' \"$@\"\n";
  fs::permissions(good, fs::perms::owner_all);
  const bj::value validated =
      server.ask("composition.test_swap", bj::object{{"binary_path", good.string()}});
  EXPECT_EQ(validated.at("result").at("validated"), true) << bj::serialize(validated);
  EXPECT_TRUE(eventually([&] { return children_of(server.pid()).empty(); }))
      << describe_processes(children_of(server.pid()));

  // A candidate that exits while its test still waits is no zombie meanwhile.
  const std::string exits = candidate("exits", false);
  auto waiting = LineClient::connect_unix(server.socket()).value();
  ASSERT_TRUE(waiting.send_line(swap_request(exits, 100'000)));
  ASSERT_TRUE(eventually([&] { return pid_of(exits) > 0; }));
  EXPECT_TRUE(eventually([&] { return !a_child(pid_of(exits)); }))
      << describe_processes(children_of(server.pid()));
  { LineClient gone = std::move(waiting); }
  EXPECT_TRUE(eventually([&] { return children_of(server.pid()).empty(); }))
      << describe_processes(children_of(server.pid()));
}

}  // namespace
}  // namespace halvex::test_support
