// Output forwarding with real children (/bin/sh): the lines of each stream at their level, long
// lines in pieces, the exit report, and every task ending with its stream, its process or the
// stop signal.

#include "graph/neural_executor/output_forwarding.hpp"

#include "base/log_targets.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>

#include <string>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;
using spdlog::level::info;
using spdlog::level::warn;

struct Expected {
  spdlog::level::level_enum level;
  std::string message;
};

host::ChildProcess start_shell(const std::string& script) {
  host::ChildLaunch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", script};
  launch.env = host::environment_with({});
  launch.stdin_ = host::StdioNull{};
  launch.stdout_ = host::StdioPipe{};
  launch.stderr_ = host::StdioPipe{};
  auto child = host::ChildProcess::spawn(launch);
  if (!child) throw std::runtime_error(child.error().full());
  return std::move(*child);
}

// The lines logged, stdout's and stderr's each in their own order (no order between the two).
std::vector<Expected> of_level(const std::vector<test_logs::LogLine>& lines,
                               spdlog::level::level_enum level) {
  std::vector<Expected> out;
  for (const auto& line : lines) {
    if (line.level == level) out.push_back({line.level, line.message});
  }
  return out;
}

void expect_lines(const std::vector<Expected>& got, const std::vector<Expected>& want,
                  const std::string& script) {
  ASSERT_EQ(got.size(), want.size()) << script;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].message.size(), want[i].message.size()) << script << " line " << i;
    EXPECT_TRUE(got[i].message == want[i].message) << script << " line " << i;
  }
}

TEST(OutputForwardingTest, LinesOfEachStreamAndTheExitReachTheLog) {
  struct Case {
    std::string script;
    std::vector<Expected> infos;
    std::vector<Expected> warnings;
  };
  const std::vector<Case> cases = {
      {"echo ready; printf 'careful\\r\\n' >&2; printf 'tail'; exit 3",
       {{info, "[lyrion] ready"}, {info, "[lyrion] tail"}},
       {{warn, "[lyrion] careful"}, {warn, "[lyrion] exited with exit status: 3"}}},
      {"echo fine; exit 0", {{info, "[lyrion] fine"}}, {}},
      {"kill -9 $$", {}, {{warn, "[lyrion] exited with signal: 9 (SIGKILL)"}}},
      // A line that is not UTF-8 ends the stream's logging; the child still writes on freely.
      {"printf 'one\\n\\377\\nthree\\n'; echo err >&2; exit 0",
       {{info, "[lyrion] one"}},
       {{warn, "[lyrion] err"}}},
  };
  for (const Case& c : cases) {
    test_logs::LogCapture log{std::string(base::log_targets::kExecutorVantleSpawner)};
    asio::io_context io;
    spawn_vantle_process(io.get_executor(), start_shell(c.script), "lyrion");
    io.run();  // ends once both streams have ended and the child has been reaped
    const auto lines = log.lines();
    expect_lines(of_level(lines, info), c.infos, c.script);
    expect_lines(of_level(lines, warn), c.warnings, c.script);
  }
}

TEST(OutputForwardingTest, LongLinesAreLoggedInPiecesCutBetweenCharacters) {
  test_logs::LogCapture log{std::string(base::log_targets::kExecutorVantleSpawner)};
  asio::io_context io;
  // 64 KiB - 1 'a', a two-byte character across the 64 KiB mark, then 64 KiB - 2 + 18 'b'.
  const std::size_t as = kMaxForwardedLineBytes - 1;
  const std::size_t bs = kMaxForwardedLineBytes - 2 + 18;
  const std::string script = "head -c " + std::to_string(as) +
                             " /dev/zero | tr '\\0' a; printf '\\303\\251'; head -c " +
                             std::to_string(bs) + " /dev/zero | tr '\\0' b; echo; echo next";
  spawn_vantle_process(io.get_executor(), start_shell(script), "lyrion");
  io.run();
  const auto infos = of_level(log.lines(), info);
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_TRUE(infos[0].message == "[lyrion] " + std::string(as, 'a'));
  EXPECT_TRUE(infos[1].message ==
              "[lyrion] \xC3\xA9" + std::string(kMaxForwardedLineBytes - 2, 'b'));
  EXPECT_EQ(infos[2].message, "[lyrion] " + std::string(18, 'b'));
  EXPECT_EQ(infos[3].message, "[lyrion] next");
}

TEST(OutputForwardingTest, TakenStreamGetsNoForwarderButTheExitIsStillWatched) {
  test_logs::LogCapture log{std::string(base::log_targets::kExecutorVantleSpawner)};
  asio::io_context io;
  auto child = start_shell("echo on-err >&2; exit 3");
  const auto taken = child.take_stdout();
  spawn_vantle_process(io.get_executor(), std::move(child), "grubwick");
  io.run();
  const auto lines = log.lines();
  expect_lines(of_level(lines, info), {}, "taken stdout");
  expect_lines(of_level(lines, warn),
               {{warn, "[grubwick] on-err"}, {warn, "[grubwick] exited with exit status: 3"}},
               "taken stdout");
}

TEST(OutputForwardingTest, OtherTargetsForwardAtTheirOwnLevel) {
  test_logs::LogCapture log{std::string(base::log_targets::kCapabilityHandlersVantleStart)};
  asio::io_context io;
  auto child = start_shell("echo up");
  asio::co_spawn(
      io,
      forward_output_lines(child.take_stdout(), "vimble",
                           base::log_targets::kCapabilityHandlersVantleStart, spdlog::level::info),
      asio::detached);
  io.run();
  ASSERT_TRUE(child.wait());
  expect_lines(of_level(log.lines(), info), {{info, "[vimble] up"}}, "capability start");
}

TEST(OutputForwardingTest, StopSignalEndsEveryTaskOfARunningChild) {
  test_logs::LogCapture log{std::string(base::log_targets::kExecutorVantleSpawner)};
  asio::io_context io;
  auto stop = std::make_shared<core::serving::StopSignal>(io.get_executor());
  auto child = start_shell("echo started; exec sleep 30");
  const pid_t pid = child.pid();
  spawn_vantle_process(io.get_executor(), std::move(child), "corlath", stop);
  stop->request_stop();
  io.run();              // returns only when all three tasks have ended
  ::kill(pid, SIGKILL);  // left to the detached reaper, which collects it now
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.message.find("exited"), std::string::npos) << line.message;
  }
}

}  // namespace
}  // namespace halvex::neural_executor
