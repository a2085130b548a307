// The start summary's lines and the one-off topology rescan against a stand-in playing the
// Neural API.

#include "cli/modes/nucleus/summary.hpp"

#include "base/log_targets.hpp"
#include "core/ipc/connection.hpp"
#include "core/ipc/listener.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::cli::summary_test {
namespace {

namespace fs = std::filesystem;
using spdlog::level::info;
using spdlog::level::warn;

// Ends right after "nc -U " so that each case can append its own socket path and the options that
// follow it.
const std::string kHint =
    R"(Health check: echo '{"jsonrpc":"2.0","method":"health","params":{},"id":1}' | nc -U )";

// The start's values, in the order a case is written down.
struct Summary {
  // Cases fill this by position, and start_kind, family_id and node_id are all strings: swapping
  // two of them here would still compile and put the values on the wrong lines.
  NucleusMode mode;
  std::string start_kind;
  std::string family_id;
  std::string node_id;
  fs::path socket_dir;
  std::vector<StartedVantle> started;
};

TEST(NucleusSummary, LinesTellModeKindPlacesAndEveryStartedVantle) {
  struct Case {
    const char* label;
    Summary summary;
    bool strict;
    std::vector<std::string> lines;
  };
  // Shared by the two Full mode cases. It ends with a blank line, so a tail that itself starts
  // with one, as when nothing was started, gives two blank lines in a row.
  const std::vector<std::string> head_full = {"",
                                              "VEZERAR started (Full mode, bootstrap)",
                                              "  Family:  f",
                                              "  Node:    n1",
                                              "  Sockets: /run/vellix",
                                              "  Logs:    /run/vellix/logs/",
                                              "  Health:  monitoring active (10s interval)",
                                              ""};
  // lines is taken by value, so head_full stays unchanged for the next case that uses it.
  const auto with = [](std::vector<std::string> lines, std::vector<std::string> tail) {
    lines.insert(lines.end(), tail.begin(), tail.end());
    return lines;
  };
  // Each vantle's socket is named from its own name and the family, so dravik in family fam gives
  // dravik-fam.sock. The health hint names ferrox in both rows without strict discovery, even
  // where only dravik was started, and unknown in the strict row with an empty list. PID
  // 4294967295 is the largest 32-bit unsigned value and would print as -1 if it passed through a
  // signed int.
  const Case cases[] = {
      {"four started from scratch",
       {NucleusMode::Full,
        "bootstrap",
        "f",
        "n1",
        "/run/vellix",
        {{"ferrox", 101}, {"lyrion", 102}, {"corlath", 0}, {"vimble", 4294967295u}}},
       false,
       with(head_full, {"  ferrox (PID 101) -> /run/vellix/ferrox-f.sock",
                        "  lyrion (PID 102) -> /run/vellix/lyrion-f.sock",
                        "  corlath (PID 0) -> /run/vellix/corlath-f.sock",
                        "  vimble (PID 4294967295) -> /run/vellix/vimble-f.sock", "",
                        kHint + "/run/vellix/ferrox-f.sock -w 2 -q 1"})},
      {"nothing started, strict discovery",
       {NucleusMode::Full, "bootstrap", "f", "n1", "/run/vellix", {}},
       true,
       with(head_full, {"", kHint + "/run/vellix/unknown-f.sock -w 2 -q 1"})},
      {"coordinated core",
       {NucleusMode::Core, "coordinated", "fam", "node-2", "/tmp/vz", {{"dravik", 7}}},
       false,
       {"", "VEZERAR started (Core mode, coordinated)", "  Family:  fam", "  Node:    node-2",
        "  Sockets: /tmp/vz", "  Logs:    /tmp/vz/logs/",
        "  Health:  monitoring active (10s interval)", "",
        "  dravik (PID 7) -> /tmp/vz/dravik-fam.sock", "",
        kHint + "/tmp/vz/ferrox-fam.sock -w 2 -q 1"}},
  };
  for (const auto& c : cases) {
    test_env::EnvScope env;
    if (c.strict) {
      env.set("HALVEX_STRICT_DISCOVERY", "1");
    } else {
      // Cleared explicitly, since a value inherited from the surrounding environment would change
      // the socket in the hint.
      env.unset("HALVEX_STRICT_DISCOVERY");
    }
    const Summary& s = c.summary;
    // The argument order differs from the order of the fields in Summary.
    EXPECT_EQ(print_nucleus_started(s.started, s.socket_dir, s.family_id, s.node_id, s.mode,
                                    s.start_kind),
              c.lines)
        << c.label;
  }
}

TEST(NucleusSummary, RescanCountIsTheTotalWhenItIsANonNegativeInteger) {
  struct Case {
    const char* result;
    std::uint64_t count;
  };
  // Whatever is not a non-negative integer under total_capabilities counts as 0: a missing member,
  // a negative, a fraction, a string, or a result that is no object at all. A caller thus cannot
  // tell a real total of 0 from an unusable answer. The rescanned member is never a substitute, as
  // the row with only 3 in it shows.
  const Case cases[] = {
      {R"({"rescanned": 3, "new_capabilities_registered": 2, "total_capabilities": 9})", 9},
      {R"({"total_capabilities": 0})", 0},
      {R"({"rescanned": 3})", 0},
      {R"({"total_capabilities": -4})", 0},
      {R"({"total_capabilities": 2.5})", 0},
      {R"({"total_capabilities": "9"})", 0},
      {R"([9])", 0},
      {R"(null)", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rescanned_capability_count(boost::json::parse(c.result)), c.count) << c.result;
  }
}

class TopologyRescanTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.unset_secure_channel_settings(); }

  // Runs the task to its end on io_. The tests judge the outcome by the captured log lines alone.
  void rescan() { test_support::run(io_, topology_rescan_task(socket_)); }

  test_env::EnvScope env_;
  test_support::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path socket_ = dir_.path() / "neural-api-f.sock";
  boost::asio::io_context io_;
  test_logs::LogCapture logs_{std::string(base::log_targets::kModesNucleusProcs)};
};

TEST_F(TopologyRescanTest, OneCallLoggedAsCompletionOrWarning) {
  // Nothing listening yet: only the warning.
  rescan();
  ASSERT_EQ(logs_.lines().size(), 1u);
  // The expected text stops at the colon because the cause follows it and depends on the failure.
  EXPECT_EQ(logs_.count(warn, "Neural API rescan failed (will retry on first capability.call): "),
            1u);

  struct Case {
    const char* script;
    spdlog::level::level_enum level;
    std::string message;
  };
  // A result without a total is still a completed rescan and logs 0 at info level. Only a failed
  // call, here one answered with an error object, becomes a warning.
  const Case cases[] = {
      {R"({"methods": {"topology.rescan": {"result": {"rescanned": 4, "total_capabilities": 11}}}})",
       info, "Neural API rescan complete: 11 capabilities registered"},
      {R"({"methods": {"topology.rescan": {"result": {"rescanned": 4}}}})", info,
       "Neural API rescan complete: 0 capabilities registered"},
      {R"({"methods": {"topology.rescan": {"error": {"code": -32000, "message": "rescan busy"}}}})",
       warn, "Neural API rescan failed (will retry on first capability.call): "},
  };
  for (const auto& c : cases) {
    const fs::path record = dir_.path() / "record.jsonl";
    // All rows share this path. Without the removal, a call that recorded nothing could be checked
    // against the request of the row before.
    fs::remove(record);
    // Any stand-in plays the Neural API through its script.
    auto server = test_support::start_standin(
        "vimble", socket_.string(), boost::json::parse(c.script), {"--record", record.string()});
    // Drops the lines of earlier calls, among them the warning from the call without a server, so
    // the count below covers this rescan only.
    logs_.clear();
    rescan();
    // Fatal, because messages().front() below needs at least one line.
    ASSERT_EQ(logs_.lines().size(), 1u) << c.script;
    EXPECT_EQ(logs_.count(c.level, c.message), 1u) << logs_.messages().front();
    // The warning has to carry the server's own message, not just say that the call failed.
    if (c.level == warn) {
      EXPECT_NE(logs_.messages().front().find("rescan busy"), std::string::npos);
    }
    // Exactly one request, with empty params.
    std::ifstream in(record);
    std::string line;
    // One line must be there and a second must not, so a repeated request fails the test as surely
    // as a missing one.
    ASSERT_TRUE(std::getline(in, line));
    const auto request = boost::json::parse(line);
    EXPECT_EQ(request.at("method"), "topology.rescan");
    // at throws when params is absent, so the request has to carry an empty object rather than
    // leave the member out.
    EXPECT_EQ(request.at("params"), boost::json::object{});
    EXPECT_FALSE(std::getline(in, line)) << line;
  }
}

// The nucleus serves its Neural API in this very process, and its rescan is a client of that
// server: the call is answered, not refused as the gate's own socket.
TEST_F(TopologyRescanTest, ReachesTheServerThisProcessServes) {
  // The listener is bound before the rescan starts, so the client finds the socket in place.
  auto listener = test_support::run(io_, core::ipc::IpcListener::bind(socket_));
  ASSERT_TRUE(listener) << listener.error().message();
  // The spawned coroutine only makes progress while something runs io_, which here is the rescan
  // below. It accepts a single connection, so a second attempt by the client would get no answer.
  boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> {
        auto stream = co_await listener->accept();
        // A failed accept ends the server side quietly; the missing completion line then fails the
        // check at the end.
        if (!stream) co_return;
        (void)co_await core::ipc::read_line(*stream);
        const std::string reply = R"({"jsonrpc":"2.0","id":1,"result":{"total_capabilities":3}})"
                                  "\n";
        const boost::asio::const_buffer buffers[] = {boost::asio::buffer(reply)};
        (void)co_await stream->write_all(buffers);
      },
      boost::asio::detached);
  rescan();
  EXPECT_EQ(logs_.count(info, "Neural API rescan complete: 3 capabilities registered"), 1u)
      << logs_.messages().front();
}

}  // namespace
}  // namespace halvex::cli::summary_test
