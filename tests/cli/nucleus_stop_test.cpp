// The last step of the orderly stop of nucleus start: every started vantle ends up reaped (killed
// when it outlives its wait), and only its plain socket and its pid file are removed.

#include "cli/modes/nucleus/stop.hpp"

#include "base/log_targets.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvex::cli {
namespace {

namespace fs = std::filesystem;

host::ChildProcess start_child(std::vector<std::string> argv) {
  host::ChildLaunch launch;
  launch.program = argv.front();
  launch.args.assign(argv.begin() + 1, argv.end());
  launch.env = host::environment_with({});
  auto child = host::ChildProcess::spawn(launch);
  if (!child) throw std::runtime_error("cannot start the test child");
  return std::move(*child);
}

class NucleusStopTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name) const { return dir_.path() / name; }
  void write(const std::string& name) { std::ofstream(file(name)) << "1234"; }
  void stop(std::vector<NucleusChild> started) {
    test_support::run_to_end(io_, stop_started_vantles(std::move(started), dir_.path(), "f"));
  }

  test_env::TempDir dir_;
  test_logs::LogCapture log_{std::string(base::log_targets::kModesNucleusStop)};
  boost::asio::io_context io_;
};

TEST_F(NucleusStopTest, AnEmptyListLogsNothingAndTouchesNothing) {
  test_support::make_dead_socket(file("ferrox-f.sock"));
  write("ferrox-f.pid");

  stop({});

  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(fs::exists(file("ferrox-f.sock")));
  EXPECT_TRUE(fs::exists(file("ferrox-f.pid")));
}

TEST_F(NucleusStopTest, ReapsOrKillsEachInStartOrderThenRemovesOnlyPlainSocketsAndPidFiles) {
  // ferrox had ended before the stop, lyrion ends within its wait, corlath outlives it.
  std::vector<NucleusChild> started;
  started.push_back({"ferrox", start_child({"/bin/sh", "-c", "exit 3"})});
  started.push_back({"lyrion", start_child({"/bin/sleep", "0.3"})});
  started.push_back({"corlath", start_child({"/bin/sleep", "100"})});
  const pid_t corlath = started.back().process.pid();
  // ferrox left its socket and pid file; lyrion removed its own socket; corlath's socket path is
  // a link to a socket elsewhere, which is no socket of ours to remove.
  test_support::make_dead_socket(file("ferrox-f.sock"));
  write("ferrox-f.pid");
  test_support::make_dead_socket(file("ferrox-f.jsonrpc.sock"));
  write("lyrion-f.pid");
  test_support::make_dead_socket(file("elsewhere.sock"));
  fs::create_symlink(file("elsewhere.sock"), file("corlath-f.sock"));
  write("corlath-f.pid");
  fs::create_directories(file("logs"));
  write("logs/ferrox.stdout.log");

  stop(std::move(started));

  EXPECT_EQ(log_.messages(), (std::vector<std::string>{
                                 "  ferrox exited", "  lyrion exited", "  corlath force-killed",
                                 "  Cleaned up socket: " + file("ferrox-f.sock").string()}));
  // The killed vantle has been reaped: no process of that id is left.
  EXPECT_NE(::kill(corlath, 0), 0);
  for (const char* gone : {"ferrox-f.sock", "ferrox-f.pid", "lyrion-f.pid", "corlath-f.pid"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(file(gone)))) << gone;
  }
  for (const char* kept :
       {"ferrox-f.jsonrpc.sock", "elsewhere.sock", "corlath-f.sock", "logs/ferrox.stdout.log"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(file(kept)))) << kept;
  }
}

}  // namespace
}  // namespace halvex::cli
