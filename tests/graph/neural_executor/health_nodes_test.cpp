// The two health nodes: the sweep over a socket directory (which entries count as sockets, which
// liveness replies count as healthy, a vantle that never answers) and the capability-based check
// (which vantles are candidates, any answer to "health.check" passing, the summary it logs).

#include "graph/neural_executor/capability_health_node.hpp"
#include "graph/neural_executor/health_sweep_node.hpp"

#include "base/log_targets.hpp"
#include "core/ipc/connection.hpp"
#include "host/family_id.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

// The names of a JSON array of texts, sorted: the sweep reports in directory order.
std::vector<std::string> health_sorted_names(const bj::value& names) {
  std::vector<std::string> out;
  for (const bj::value& name : names.as_array()) out.emplace_back(name.as_string());
  // The tests sort their expected lists the same way, so the two can be compared directly.
  std::sort(out.begin(), out.end());
  return out;
}

// The sweep and the capability check log to different targets, so the fixture holds one capture
// for each. Both stay open for the whole test, and a test that repeats a check must clear the
// capture itself to tell the runs apart.
class HealthNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset_secure_channel_settings();
    for (const auto* name : {"STANDIN_RECORD", "STANDIN_RECORD_DIR", "HALVEX_STRICT_DISCOVERY"}) {
      env.unset(name);
    }
    // This directory serves the tests that ask the context for a vantle's socket path. The sweep
    // tests name theirs through SOCKET_DIR in the context instead.
    env.set("HALVEX_SOCKET_DIR", dir.path().string());
  }

  // A line server at `socket` that answers the first request line with `reply`, or with nothing
  // (holding the connection until the caller goes) when there is none.
  void serve(const std::string& socket, std::optional<std::string> reply) {
    // The handler captures this pointer by value and so keeps the reply alive itself, whatever
    // happens to the arguments of serve.
    auto kept = std::make_shared<std::optional<std::string>>(std::move(reply));
    servers.push_back(test_support::StreamServer::unix_path(
        io, socket, [kept](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
          std::string bytes;
          std::array<char, 4096> chunk{};
          // Reads until a full request line is in, however it is split; an error or end of stream
          // ends the handler with no reply.
          while (bytes.find('\n') == std::string::npos) {
            auto got = co_await stream.read_some(asio::buffer(chunk));
            if (!got || *got == 0) co_return;
            bytes.append(chunk.data(), *got);
          }
          if (!*kept) {
            // Waiting here holds the connection open, so the probe has to run into its own time
            // limit instead of seeing the stream close.
            co_await stream.read_some(asio::buffer(chunk));
            co_return;
          }
          // The newline is added here, so callers pass bare JSON. The buffer only points at this
          // string, which lives in the coroutine's frame until the write has finished.
          const std::string line = **kept + "\n";
          const std::array<asio::const_buffer, 1> buffers{asio::buffer(line)};
          co_await stream.write_all(buffers);
        }));
  }

  // The node passed in is a default one: the sweep takes its directory from the context alone.
  base::Result<bj::value> sweep(const ExecutionContext& context) {
    return test_support::run(io, execute_health_check_all_node(neural_graph::GraphNode{}, context));
  }

  base::Result<bj::value> check_capability(const neural_graph::GraphNode& node,
                                           const ExecutionContext& context) {
    return test_support::run(io, execute_health_check_capability_node(node, context));
  }

  test_env::EnvScope env;
  test_support::TempDir dir;
  asio::io_context io;
  test_logs::LogCapture impl_logs{std::string(base::log_targets::kNeuralExecutorNodeImpls)};
  test_logs::LogCapture health_logs{std::string(base::log_targets::kCapabilityHandlersHealth)};
  std::vector<std::unique_ptr<test_support::StreamServer>> servers;
  std::vector<test_support::ChildProcess> children;
};

TEST_F(HealthNodesTest, SweepJudgesEveryDotSockEntryByItsLivenessReply) {
  test_support::TempDir sockets;
  struct Case {
    const char* name;
    std::optional<const char*> reply;  // none: never answers
    bool healthy;
    const char* warning;  // the unhealthy one's warning after "   ⚠️ {name} has socket but "
  };
  // Without an error, a result that is not null passes whatever it holds, be it 42 or an object.
  // With an error, status "ok" still passes but "degraded" does not. A null result counts as no
  // result and gets the same warning as an error reply.
  const Case cases[] = {
      {"alive", R"({"jsonrpc":"2.0","result":{"status":"alive"},"id":1})", true, ""},
      {"any-result", R"({"jsonrpc":"2.0","result":42,"id":1})", true, ""},
      {"lyrion-f1", R"({"jsonrpc":"2.0","result":{"status":"healthy"},"id":1})", true, ""},
      {"ok-despite-error",
       R"({"jsonrpc":"2.0","result":{"status":"ok"},"error":{"code":1,"message":"x"},"id":1})",
       true, ""},
      {"degraded-with-error",
       R"({"jsonrpc":"2.0","result":{"status":"degraded"},"error":{"code":1,"message":"x"},"id":1})",
       false, "liveness probe returned error"},
      {"only-error", R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"no"},"id":1})", false,
       "liveness probe returned error"},
      {"null-result", R"({"jsonrpc":"2.0","result":null,"id":1})", false,
       "liveness probe returned error"},
      {"silent", std::nullopt, false, "probe timed out (3s)"},
  };
  for (const Case& c : cases) {
    // The reported name is the file name without ".sock" and nothing more is cut: "lyrion-f1"
    // keeps its suffix.
    serve(sockets.file(std::string(c.name) + ".sock"),
          c.reply ? std::optional<std::string>(*c.reply) : std::nullopt);
  }
  // Not sockets by name: never probed. A regular file named like one is probed and fails.
  for (const char* other : {"b.SOCK", ".sock", "c.sock.bak", "d", "plain-file.sock"}) {
    // b.SOCK shows that the match is case-sensitive, .sock has no name before the suffix,
    // c.sock.bak has it in the middle and d lacks it altogether.
    std::ofstream(sockets.file(other)) << "x";
  }
  const ExecutionContext context =
      ExecutionContext::make({{"SOCKET_DIR", sockets.path().string()}});

  const auto out = sweep(context);

  ASSERT_TRUE(out) << out.error().full();
  std::vector<std::string> healthy;
  // plain-file comes from the loop above and not from the table, so it is entered by hand.
  std::vector<std::string> unhealthy = {"plain-file"};
  for (const Case& c : cases) {
    (c.healthy ? healthy : unhealthy).emplace_back(c.name);
    // Warnings are checked here for the served entries; plain-file fails in another way and has
    // its own check below.
    if (!c.healthy) {
      EXPECT_TRUE(
          impl_logs.has(warn, "   ⚠️ " + std::string(c.name) + " has socket but " + c.warning))
          << c.name;
    }
  }
  std::sort(healthy.begin(), healthy.end());
  std::sort(unhealthy.begin(), unhealthy.end());
  EXPECT_EQ(health_sorted_names(out->at("vantles")), healthy);
  EXPECT_EQ(health_sorted_names(out->at("unhealthy")), unhealthy);
  EXPECT_EQ(out->at("healthy_count"), healthy.size());
  EXPECT_EQ(out->at("unhealthy_count"), unhealthy.size());
  // The line goes on with the probe's own error text, so only its fixed start is matched.
  EXPECT_EQ(impl_logs.count(warn, "   ⚠️ plain-file has socket but probe failed: "), 1u);
  // Healthy are alive, any-result, lyrion-f1 and ok-despite-error. Unhealthy are the other four
  // cases and plain-file. That gives 4 + 5 = 9, so the four names that do not count as sockets are
  // missing from the total as well.
  EXPECT_TRUE(impl_logs.has(info, "   ✅ 4 healthy, 5 unhealthy out of 9 sockets"));
}

TEST_F(HealthNodesTest, SweepOverStandInsAndItsDirectoryProblems) {
  test_support::TempDir sockets;
  children.push_back(test_support::start_standin("vimble", sockets.file("a.sock")));
  children.push_back(test_support::start_standin(
      "grubwick", sockets.file("b.sock"),
      bj::parse(R"({"methods":{"health.liveness":{"error":{"code":-32000,"message":"down"}}}})")));

  const auto out = sweep(ExecutionContext::make({{"SOCKET_DIR", sockets.path().string()}}));

  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(*out, bj::parse(R"({"healthy_count":1,"unhealthy":["b"],"unhealthy_count":1,)"
                            R"("vantles":["a"]})"));
  EXPECT_TRUE(impl_logs.has(info, "   ✅ 1 healthy, 1 unhealthy out of 2 sockets"));

  const std::string empty_out =
      R"({"healthy_count":0,"unhealthy":[],"unhealthy_count":0,"vantles":[]})";
  test_support::TempDir empty;
  // An empty directory is a success with zero counts, and the summary line is still logged.
  const auto nothing = sweep(ExecutionContext::make({{"SOCKET_DIR", empty.path().string()}}));
  ASSERT_TRUE(nothing) << nothing.error().full();
  EXPECT_EQ(*nothing, bj::parse(empty_out));
  EXPECT_TRUE(impl_logs.has(info, "   ✅ 0 healthy, 0 unhealthy out of 0 sockets"));

  const std::string missing = dir.file("no-such-dir");
  // A missing directory gives the same output as an empty one; only the warning tells them apart.
  const auto absent = sweep(ExecutionContext::make({{"SOCKET_DIR", missing}}));
  ASSERT_TRUE(absent) << absent.error().full();
  EXPECT_EQ(*absent, bj::parse(empty_out));
  EXPECT_TRUE(impl_logs.has(warn, "   Socket directory does not exist: " + missing));

  // A path that exists but is no directory is different: the listing fails and so does the node,
  // with an error marked as an I/O error.
  const std::string file = dir.file("not-a-dir");
  std::ofstream(file) << "x";
  const auto unlistable = sweep(ExecutionContext::make({{"SOCKET_DIR", file}}));
  ASSERT_FALSE(unlistable);
  EXPECT_EQ(unlistable.error().message(), "Failed to list socket directory " + file);
  EXPECT_TRUE(unlistable.error().io_error());

  // SetUp has put HALVEX_SOCKET_DIR in the environment, yet the node still fails: it does not fall
  // back to that variable.
  const auto unset = sweep(ExecutionContext::make({{"FAMILY_ID", "f1"}}));
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(), "SOCKET_DIR not set");
}

TEST_F(HealthNodesTest, CapabilityCheckCountsAnyAnswerAndSkipsAbsentSockets) {
  const ExecutionContext context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
  // Any answer passes, even one in which the vantle calls itself unhealthy.
  children.push_back(test_support::start_standin(
      "ferrox", context.socket_path_for("ferrox").value(),
      bj::parse(R"({"methods":{"health.check":{"result":{"status":"unhealthy"}}}})")));
  // Something at lyrion's socket path that answers nothing.
  std::ofstream(context.socket_path_for("lyrion").value()) << "x";

  // Builds a node whose operation carries the given params. A null selector leaves node.vantle
  // empty, which makes the node check the core vantles.
  const auto node_with = [](std::optional<neural_graph::VantleSelector> selector,
                            const char* params) {
    neural_graph::GraphNode node;
    node.id = "h";
    node.vantle = std::move(selector);
    node.operation =
        neural_graph::Operation{"health.check_capability", {}, bj::parse(params).as_object(), {}};
    return node;
  };
  using Selector = neural_graph::VantleSelector;
  // Asked for at run time, because the cases without a textual family_id expect whatever discovery
  // yields here, not the context's f1.
  const std::string discovered = host::discover_family_id();
  struct Case {
    const char* label;
    neural_graph::GraphNode node;
    std::string expected;
    const char* summary;
    spdlog::level::level_enum summary_level;
  };
  // total_checks counts candidates whose socket path exists, whether or not something answers
  // there: ferrox and lyrion make 2 in the first case. healthy needs at least one check and no
  // failure, so zero checks give false even with checks_failed empty. The last case shows that a
  // selector without a capability does not fall back to the core vantles, though ferrox is
  // running.
  const Case cases[] = {
      {"core vantles: ferrox answers, lyrion does not, the rest have no socket",
       node_with(std::nullopt, R"({"family_id":"fam-x"})"),
       R"({"checks_failed":["lyrion"],"checks_passed":["ferrox"],"family_id":"fam-x",)"
       R"("healthy":false,"total_checks":2})",
       "   ⚠️  Some health checks failed: [\"lyrion\"]", warn},
      {"a capability's default provider; a family id that is no text is discovered",
       node_with(Selector{"Security", std::nullopt}, R"({"family_id":5})"),
       R"({"checks_failed":[],"checks_passed":["ferrox"],"family_id":")" + discovered +
           R"(","healthy":true,"total_checks":1})",
       "   ✅ All health checks passed (1 checks)", info},
      {"no such capability", node_with(Selector{"no-such-capability", std::nullopt}, "{}"),
       R"({"checks_failed":[],"checks_passed":[],"family_id":")" + discovered +
           R"(","healthy":false,"total_checks":0})",
       "   ⏸️  No vantles running to check", info},
      {"a selector by name only is not consulted",
       node_with(Selector{std::nullopt, "ferrox"}, R"({"family_id":"f"})"),
       R"({"checks_failed":[],"checks_passed":[],"family_id":"f","healthy":false,)"
       R"("total_checks":0})",
       "   ⏸️  No vantles running to check", info},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The last two cases expect the same summary, so lines left from the one before would satisfy
    // the check.
    health_logs.clear();
    const auto out = check_capability(c.node, context);
    ASSERT_TRUE(out) << out.error().full();
    // JSON objects compare equal whatever the order of their members, so the order in the expected
    // text does not matter.
    EXPECT_EQ(*out, bj::parse(c.expected));
    EXPECT_TRUE(health_logs.has(c.summary_level, c.summary));
  }
  // The capture was cleared at the start of every case, so this line comes from the last one.
  EXPECT_TRUE(health_logs.has(info, "🏥 Health check for capability-based deployment"));
  // The node's params reach the log with a secret-named member masked.
  health_logs.clear();
  // The unknown capability leaves nothing to probe, so this run is about the logging of the
  // params.
  ASSERT_TRUE(check_capability(
      node_with(Selector{"no-such-capability", std::nullopt}, R"({"api_key":"k9"})"), context));
  EXPECT_TRUE(health_logs.has(debug, R"(   Health check params: {"api_key":"***"})"));
  // Searches all captured lines, so the value may not slip out through another message either.
  EXPECT_FALSE(health_logs.contains("k9"));

  // operation is left unset here, and the node reports that before anything else instead of
  // assuming empty params.
  neural_graph::GraphNode bare;
  bare.id = "h";
  const auto missing = check_capability(bare, context);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing operation");
}

}  // namespace
}  // namespace halvex::neural_executor
