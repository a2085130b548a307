#include "handlers/composition/composition_self_test.hpp"
#include "handlers/composition/composition_test_swap.hpp"

#include "base/asio/deadline.hpp"
#include "base/json/write.hpp"
#include "support/build_paths.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::composition_handlers {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using lifecycle_manager::LifecycleState;
using namespace std::chrono_literals;

bj::value self_test_of(const CompositionHandlers& handlers, bj::value params) {
  boost::asio::io_context io;
  return test_support::run(io, handle_composition_self_test(handlers, std::move(params))).value();
}

// The params may be null, an object, an array, a number or text: the handler answers from its own
// state and rejects none of them.
TEST(CompositionSelfTest, SameAnswerWhateverTheParams) {
  CompositionHandlers handlers;
  handlers.lifecycle = lifecycle_manager::LifecycleManager::make("f1");
  const std::string expected =
      R"({"capability_registry":"available","ipc":"json-rpc","ok":true,"role":"orchestrator",)"
      R"("routes_loaded":true,"vantles_registered":0,"version":"4.57.0"})";
  for (const char* params : {"null", "{}", R"({"x":1})", "[1,2]", "7", R"("text")"}) {
    EXPECT_EQ(bj::serialize(self_test_of(handlers, bj::parse(params))), expected) << params;
  }
}

TEST(CompositionSelfTest, CountsVantlesInEveryState) {
  CompositionHandlers handlers;
  handlers.lifecycle = lifecycle_manager::LifecycleManager::make("f1");
  for (const char* name : {"ferrox", "lyrion", "drovane"}) {
    handlers.lifecycle.register_vantle(name, "/nonexistent/x.sock", std::nullopt, std::nullopt);
  }
  // Moves one of the three to Dead. It stays in the map, so the count below remains 3; the figure
  // is of registered vantles and not of running ones.
  handlers.lifecycle.vantles()->write([](auto& map) {
    map.at("lyrion").state = LifecycleState::Dead{base::now_utc(), "gone"};
  });
  const bj::value answer = self_test_of(handlers, nullptr);
  EXPECT_EQ(answer.at("vantles_registered"), 3);
  EXPECT_TRUE(answer.at("routes_loaded").is_bool());
}

// The directory is a sibling of the socket, and a relative socket path gives a relative directory.
// Where the path has no file name to stand beside, as with empty text or a bare slash, /tmp is
// used and under_tmp says so.
TEST(CompositionTestSwap, DirectoryBesideTheServerSocket) {
  struct Case {
    const char* socket;
    const char* dir;
    bool under_tmp;
  };
  for (const Case& c :
       std::vector<Case>{{"/run/vellix/neural-api-f1.sock", "/run/vellix/test-swap", false},
                         {"/neural.sock", "/test-swap", false},
                         {"neural.sock", "test-swap", false},
                         {"", "/tmp/test-swap", true},
                         {"/", "/tmp/test-swap", true}}) {
    const TestSwapDir dir = test_swap_dir(c.socket);
    EXPECT_EQ(dir.path, fs::path(c.dir)) << c.socket;
    EXPECT_EQ(dir.under_tmp, c.under_tmp) << c.socket;
  }
}

// Secret words in a variable's name are matched whatever their case, as github_token and
// Family_Seed show. An entry without an equals sign is dropped. Inherited values of the three
// variables the candidate gets for itself are dropped too, so none of them appears twice.
TEST(CompositionTestSwap, CandidateEnvironmentDropsSecretsAndSetsItsOwn) {
  const std::vector<std::string> server_env = {"PATH=/usr/bin",
                                               "API_KEY=k",
                                               "github_token=t",
                                               "Family_Seed=s",
                                               "DB_PASSWORD=p",
                                               "client_secret=c",
                                               "SSLKEYLOGFILE=/tmp/keys",
                                               "HOME=/home/h",
                                               "HALVEX_FAMILY_ID=old",
                                               "NEURAL_API_SOCKET=/old.sock",
                                               "NOT_AN_ENTRY",
                                               "HALVEX_TEST_SWAP=0"};
  // What is kept stays in its old order, and the candidate's own three follow it.
  EXPECT_EQ(candidate_environment(server_env, "/run/n.sock", "f1"),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/h", "HALVEX_TEST_SWAP=1",
                                      "NEURAL_API_SOCKET=/run/n.sock", "HALVEX_FAMILY_ID=f1"}));
  // A socket path that is not UTF-8 is passed on as text with the bad byte replaced.
  const auto env = candidate_environment({}, fs::path(std::string("/run/n\xff.sock")), "f1");
  // With no inherited entries the list holds only the candidate's own, and the socket is the
  // second of them. The three bytes are the UTF-8 form of U+FFFD, the replacement character.
  EXPECT_EQ(env.at(1), "NEURAL_API_SOCKET=/run/n\xEF\xBF\xBD.sock");
}

// One server's test swaps, with candidates that are shell scripts in a private directory.
class TestSwap : public ::testing::Test {
 protected:
  TestSwap() {
    handlers_.lifecycle = lifecycle_manager::LifecycleManager::make("f1");
    // The socket lies in the private directory, so the swap directory derived from it does too,
    // and tests do not meet in a shared place.
    handlers_.socket_path = dir_.path() / "neural-api-f1.sock";
    handlers_.family_id = "f1";
  }

  fs::path swap_dir() const { return dir_.path() / "test-swap"; }
  // The name has the pid of this process, which is the server here, and not that of the candidate.
  // Successive swaps therefore use the same path and cannot overlap.
  fs::path candidate_socket() const {
    return swap_dir() / ("candidate-" + std::to_string(::getpid()) + ".sock");
  }

  // A script that records its pid in `name`.pid and then runs `body` ("$@" holds the candidate
  // arguments).
  std::string candidate(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const fs::path path = dir_.path() / name;
    // The pid is written before the body runs, so even a script that exits at once leaves a
    // record. The stream closes at the end of the statement; a file still open for writing could
    // not be executed.
    std::ofstream(path) << "#!/bin/sh\necho $$ > '" << path.string() << ".pid'\n" << body << "\n";
    fs::permissions(path, static_cast<fs::perms>(mode));
    return path.string();
  }

  // A candidate running the stand-in vantle with a self-test answer of `answer`, after the
  // commands `first`.
  std::string standin_candidate(const std::string& name, const std::string& method_script,
                                const std::string& first = "") {
    const std::string script = dir_.file(name + ".json");
    std::ofstream(script) << R"({"methods":{"composition.self_test":)" << method_script << "}}";
    const std::string standin =
        test_support::built_executable("verovorIre/ferrox").value().string();
    return candidate(name, first + "STANDIN_SCRIPT='" + script + "' exec '" + standin + "' \"$@\"");
  }

  // Empty when the file is missing or holds no number, which means the script did not get as far
  // as recording itself.
  std::optional<pid_t> recorded_pid(const std::string& program) const {
    std::ifstream in(program + ".pid");
    pid_t pid = 0;
    if (in >> pid) return pid;
    return std::nullopt;
  }

  // After a test that started `program`: its process is gone (reaped, not a zombie) and so is
  // the candidate socket, while the directory stays.
  void expect_cleaned_up(const std::string& program) const {
    const auto pid = recorded_pid(program);
    ASSERT_TRUE(pid) << program;
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists,
    // so ESRCH shows that it was reaped and not just killed.
    EXPECT_EQ(::kill(*pid, 0), -1) << program;
    EXPECT_EQ(errno, ESRCH) << program;
    // symlink_status does not follow links, so a dangling link left at the path would be found as
    // well.
    EXPECT_FALSE(fs::exists(fs::symlink_status(candidate_socket()))) << program;
    EXPECT_TRUE(fs::is_directory(swap_dir()));
  }

  base::Result<bj::value> swap(bj::value params) {
    boost::asio::io_context io;
    return test_support::run(io, handle_composition_test_swap(handlers_, std::move(params)));
  }
  bj::value answer(bj::value params) {
    auto result = swap(std::move(params));
    // The error is read only on failure, as a successful result has none. The null returned below
    // then stands in for the missing answer.
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return result ? *result : bj::value();
  }

  // The program is taken by value because the coroutine may be suspended long after the caller's
  // argument is gone. The target is a reference and has to outlive the run.
  boost::asio::awaitable<void> swap_into(bj::value& out, std::string program,
                                         std::optional<std::uint64_t> timeout_secs = {}) {
    bj::object params;
    params["binary_path"] = program;
    // Without a time-out the member is left out, so the handler applies its own default.
    if (timeout_secs) params["timeout_secs"] = *timeout_secs;
    auto result = co_await handle_composition_test_swap(handlers_, std::move(params));
    out = result.value();
  }

  test_support::TempDir dir_;
  CompositionHandlers handlers_;
};

TEST_F(TestSwap, ParamFailures) {
  struct Case {
    const char* params;
    const char* message;
  };
  for (const Case& c : {Case{"null", "Missing parameters for composition.test_swap"},
                        Case{"{}", "Missing 'binary_path' parameter"},
                        Case{"[\"/bin/true\"]", "Missing 'binary_path' parameter"},
                        Case{R"({"binary_path":5})", "Missing 'binary_path' parameter"}}) {
    const auto result = swap(bj::parse(c.params));
    ASSERT_FALSE(result) << c.params;
    EXPECT_EQ(result.error().message(), c.message) << c.params;
  }
}

// A missing binary is a verdict and not an error. It is found before any set-up, which is why the
// swap directory must not exist afterwards.
TEST_F(TestSwap, MissingBinaryStartsNothingAndCreatesNothing) {
  for (const std::string path : {"/nonexistent", "", "no-such-program-here"}) {
    EXPECT_EQ(bj::serialize(answer(bj::object{{"binary_path", path}})),
              R"({"reason":"Binary not found: )" + path + R"(","validated":false})");
  }
  EXPECT_FALSE(fs::exists(swap_dir()));
}

// Both paths exist, so they pass the check for a missing binary and fail only when executed: one
// lacks the execute bit, the other is a directory. The swap directory has been made by then.
TEST_F(TestSwap, UnrunnableBinaryIsASpawnFailure) {
  const std::string not_executable = candidate("plain", "exit 0", 0644);
  for (const std::string& path : {not_executable, dir_.path().string()}) {
    EXPECT_EQ(bj::serialize(answer(bj::object{{"binary_path", path}})),
              R"({"binary_path":")" + path +
                  R"x(","reason":"Failed to spawn candidate: Permission denied (os error 13)",)x"
                  R"("validated":false})");
  }
  struct stat info {};
  ASSERT_EQ(::stat(swap_dir().c_str(), &info), 0);
  // The mask drops the file type bits. 0770 means full access for owner and group and none for
  // others.
  EXPECT_EQ(info.st_mode & 0777, 0770u);
}

TEST_F(TestSwap, CandidateWithoutSocket) {
  const std::string exits = candidate("exits", "exit 0");
  // A stale socket file from an earlier test must not pass for the candidate's.
  fs::create_directories(swap_dir());
  std::ofstream(candidate_socket()) << "stale";
  // A time-out of 0 is accepted and reported back as 0, in the same form as 1. The first round
  // also has to cope with the stale file.
  for (const int timeout : {0, 1}) {
    EXPECT_EQ(bj::serialize(answer(bj::object{{"binary_path", exits}, {"timeout_secs", timeout}})),
              R"({"binary_path":")" + exits +
                  R"(","reason":"Candidate did not create socket within timeout",)"
                  R"("timeout_secs":)" +
                  std::to_string(timeout) + R"(,"validated":false})");
  }
  expect_cleaned_up(exits);
}

// A result validates only with ok as the boolean true; text, the number 1 or a result that is no
// object count as false. A version that is not text does not spoil the verdict and is reported as
// unknown.
TEST_F(TestSwap, SelfTestOutcomes) {
  struct Case {
    const char* name;
    const char* method_script;
    bool validated;
    const char* version;  // candidate_version, or the reason when not validated
  };
  for (const Case& c :
       {Case{"good", R"({"result":{"ok":true,"version":"9.9.9"}})", true, "9.9.9"},
        Case{"noversion", R"({"result":{"ok":true,"version":7}})", true, "unknown"},
        Case{"okstring", R"({"result":{"ok":"true","version":"9.9.9"}})", false,
             "Candidate self_test returned ok=false"},
        Case{"okone", R"({"result":{"ok":1}})", false, "Candidate self_test returned ok=false"},
        Case{"notobject", R"({"result":[true]})", false, "Candidate self_test returned ok=false"},
        Case{"rpcerror", R"({"error":{"code":-32000,"message":"no"}})", false,
             "Candidate probe failed: composition.self_test call to candidate failed"}}) {
    const std::string program = standin_candidate(c.name, c.method_script);
    const bj::value result = answer(bj::object{{"binary_path", program}});
    EXPECT_EQ(result.at("validated"), c.validated) << c.name << " " << bj::serialize(result);
    EXPECT_EQ(result.at("binary_path"), program.c_str()) << c.name;
    if (c.validated) {
      EXPECT_EQ(result.at("candidate_version"), c.version) << c.name;
      EXPECT_EQ(result.at("current_version"), "4.57.0") << c.name;
      EXPECT_EQ(result.at("candidate_pid"), *recorded_pid(program)) << c.name;
      EXPECT_EQ(result.at("self_test").at("ok"), true) << c.name;
    } else {
      EXPECT_EQ(result.at("reason"), c.version) << c.name;
      // The self-test is included when the candidate gave one, even a failing one. A call that
      // ended in an RPC error has nothing to include, and its reason starts with Candidate probe
      // failed.
      EXPECT_EQ(result.as_object().contains("self_test"),
                std::string_view(c.version).starts_with("Candidate self_test"))
          << c.name;
    }
    expect_cleaned_up(program);
  }
}

TEST_F(TestSwap, SwapsOfOneServerTakeTurns) {
  // Both use the same candidate socket path; run together, the second must not remove the
  // first one's socket under it.
  const std::string first = standin_candidate("first", R"({"result":{"ok":true,"version":"1"}})");
  // The versions differ, so a verdict taken from the other candidate would show up as the wrong
  // number.
  const std::string second = standin_candidate("second", R"({"result":{"ok":true,"version":"2"}})");
  boost::asio::io_context io;
  bj::value a, b;
  test_support::run_both_to_end(io, swap_into(a, first), swap_into(b, second));
  EXPECT_EQ(a.at("candidate_version"), "1") << bj::serialize(a);
  EXPECT_EQ(b.at("candidate_version"), "2") << bj::serialize(b);
  expect_cleaned_up(first);
  expect_cleaned_up(second);
}

// A test queued behind a longer one waits for its turn, then has its whole time-out for its own
// candidate: it answers with that candidate's verdict.
TEST_F(TestSwap, AQueuedTestsTimeStartsWithItsTurn) {
  // The delay of 2 seconds exceeds the 1 second of the second request. Counted from its arrival,
  // that time would have run out before its turn came.
  const std::string slow =
      standin_candidate("slow", R"({"result":{"ok":true,"version":"1"}})", "sleep 2\n");
  const std::string exits = candidate("exits", "exit 0");
  boost::asio::io_context io;
  bj::value a, b;
  test_support::run_both_to_end(io, swap_into(a, slow), swap_into(b, exits, 1));
  EXPECT_EQ(a.at("candidate_version"), "1") << bj::serialize(a);
  EXPECT_EQ(bj::serialize(b), R"({"binary_path":")" + exits +
                                  R"(","reason":"Candidate did not create socket within timeout",)"
                                  R"("timeout_secs":1,"validated":false})");
  expect_cleaned_up(slow);
  // Passes only if a pid was recorded, so it also shows that the queued candidate was really
  // started.
  expect_cleaned_up(exits);
}

// Tests queued behind a running one take their turns in the order they came: one that comes just
// as the running test ends waits behind one that was already waiting.
TEST_F(TestSwap, QueuedSwapsRunInTheOrderTheyCame) {
  const std::string first = candidate("first", "exit 0");
  const std::string waiting = candidate("waiting", "exit 0");
  const std::string late = candidate("late", "exit 0");
  std::vector<std::string> ended;
  // The programs are taken by value, as the callers pass temporaries. The rest is captured by
  // reference, which holds because the closure and the list are locals that outlive the run.
  const auto run_in_turn = [&](std::vector<std::string> programs) -> boost::asio::awaitable<void> {
    for (const std::string& program : programs) {
      bj::value out;
      co_await swap_into(out, program, 0);
      ended.emplace_back(out.at("binary_path").as_string());
    }
  };
  boost::asio::io_context io;
  // While first runs, waiting is queued. As soon as first ends, the same coroutine asks for late,
  // which must not slip in ahead of waiting.
  test_support::run_both_to_end(io, run_in_turn({first, late}), run_in_turn({waiting}));
  EXPECT_EQ(ended, (std::vector<std::string>{first, waiting, late}));
}

TEST_F(TestSwap, AbandonedTestLeavesNoCandidate) {
  // Never creates a socket and sleeps as long as its time-out, so only the deadline of 1 second
  // can end the wait. Because of exec the recorded pid is that of the sleep itself.
  const std::string silent = candidate("silent", "exec sleep 60");
  boost::asio::io_context io;
  const auto finished = test_support::run(
      io,
      base::with_deadline(handle_composition_test_swap(
                              handlers_, bj::object{{"binary_path", silent}, {"timeout_secs", 60}}),
                          1s));
  // No result means the deadline cut the handler off. The clean-up must therefore also happen when
  // the coroutine is cancelled, and be complete by the time the run returns.
  EXPECT_FALSE(finished);
  expect_cleaned_up(silent);
}

}  // namespace
}  // namespace halvex::composition_handlers
