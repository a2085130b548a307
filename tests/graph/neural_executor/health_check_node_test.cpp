// The health-check node against in-test vantles: how the reply decides "healthy" (an unhealthy
// answer is still a successful node), and the ways the node itself fails.

#include "graph/neural_executor/health_check_node.hpp"

#include "base/log_targets.hpp"
#include "core/ipc/connection.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <array>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using spdlog::level::info;
using spdlog::level::warn;

// Servers and node share one io_context, so a vantle's coroutine makes progress while check()
// drives the node. The servers stay in the fixture until the test ends, which lets one test talk
// to several vantles in turn.
class HealthCheckNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset_secure_channel_settings();
    // The context member is constructed before SetUp runs, so only lookups made after this point
    // can see the variable. Both the servers and the node get their paths from that same context.
    env.set("HALVEX_SOCKET_DIR", dir.path().string());
  }

  // The vantle's socket where the run looks for it, answering the first request line with
  // `reply` (none: it stays silent until the caller goes).
  void vantle_replying(const std::string& vantle, std::optional<std::string> reply) {
    // The handler below holds this reference for as long as its server lives. A std::list keeps it
    // valid when later vantles add their replies; a vector could move the elements.
    const auto& kept = replies.emplace_back(std::move(reply));
    servers.push_back(test_support::StreamServer::unix_path(
        io, context.socket_path_for(vantle).value(),
        [this, &kept](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
          // The entry is made on connecting, before a byte arrives, so received counts connections
          // and not just complete requests.
          std::string& bytes = received.emplace_back();
          std::array<char, 4096> chunk{};
          // The request may arrive in pieces, so chunks are gathered until the newline that ends
          // it. A read error or a closed stream ends the handler without a reply.
          while (bytes.find('\n') == std::string::npos) {
            auto got = co_await stream.read_some(asio::buffer(chunk));
            if (!got || *got == 0) co_return;
            bytes.append(chunk.data(), *got);
          }
          if (!kept) {
            // This read keeps the stream open until the caller closes it. Returning at once would
            // end the connection, and the caller would see that instead of running into its
            // timeout.
            co_await stream.read_some(asio::buffer(chunk));
            co_return;
          }
          // The reply is written exactly as given, so the caller of vantle_replying must include
          // the closing newline.
          const std::array<asio::const_buffer, 1> buffers{asio::buffer(*kept)};
          co_await stream.write_all(buffers);
        }));
  }

  base::Result<bj::value> check(bj::object config) {
    neural_graph::GraphNode node;
    node.id = "h";
    node.config = std::move(config);
    return test_support::run(io, execute_health_check_node(node, context));
  }

  test_env::EnvScope env;
  test_support::TempDir dir;
  ExecutionContext context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
  asio::io_context io;
  // Declared before servers and so destroyed after them, because the handlers refer to its
  // elements.
  std::list<std::optional<std::string>> replies;
  std::vector<std::unique_ptr<test_support::StreamServer>> servers;
  std::vector<std::string> received;
};

TEST_F(HealthCheckNodeTest, ReplyDecidesHealthyAndTheNodeSucceedsEitherWay) {
  struct Case {
    const char* label;
    const char* response;
    bool healthy;
  };
  // A boolean result.healthy decides alone, even beside an error. Without one, an error member
  // means unhealthy and a plain result means healthy: "healthy":"no" is text, so it is ignored and
  // the reply passes for having a result and no error.
  const Case cases[] = {
      {"healthy true", R"({"jsonrpc":"2.0","result":{"healthy":true},"id":1})", true},
      {"healthy false", R"({"jsonrpc":"2.0","result":{"healthy":false},"id":1})", false},
      {"a result without a verdict", R"({"jsonrpc":"2.0","result":"ok","id":1})", true},
      {"a verdict that is no boolean does not count",
       R"({"jsonrpc":"2.0","result":{"healthy":"no"},"id":1})", true},
      {"the result's verdict wins over an error",
       R"({"jsonrpc":"2.0","result":{"healthy":true},"error":{"code":1},"id":1})", true},
      {"a result beside an error, no verdict", R"({"result":"ok","error":{"code":1}})", false},
      {"error reply", R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"x"},"id":1})", false},
  };
  const std::string target(base::log_targets::kExecutorNodeHandlers);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    received.clear();
    // Earlier servers are still listening, so each case takes its own name and socket path: v0, v1
    // and so on.
    const std::string vantle = "v" + std::to_string(n++);
    vantle_replying(vantle, std::string(c.response) + "\n");
    test_logs::LogCapture logs(target);
    auto output = check({{"vantle_name", vantle}});
    ASSERT_TRUE(output) << output.error().full();
    // The whole output is compared: the vantle's reply comes back complete, with its envelope,
    // even when it is an error.
    EXPECT_EQ(*output, bj::value({{"vantle", vantle},
                                  {"healthy", c.healthy},
                                  {"response", bj::parse(c.response)}}));
    EXPECT_TRUE(c.healthy ? logs.has(info, "✅ " + vantle + " is healthy")
                          : logs.has(warn, "⚠️  " + vantle + " health check failed"));
    // An assertion, since received[0] is read next. One entry also shows that the node connected
    // once and did not retry.
    ASSERT_EQ(received.size(), 1u);
    const auto request = bj::parse(received[0]);
    EXPECT_EQ(request.at("method"), "health.check");
    EXPECT_EQ(request.at("params"), bj::object());
  }

  // "vantle" names the vantle as well.
  vantle_replying("aliased", R"({"result":{"healthy":true}})"
                             "\n");
  auto aliased = check({{"vantle", "aliased"}});
  ASSERT_TRUE(aliased) << aliased.error().full();
  EXPECT_EQ(aliased->at("healthy"), true);
}

TEST_F(HealthCheckNodeTest, FailsOnlyWithoutANameAnAnswerOrTime) {
  // One silent server is enough for both timeout cases, as the handler runs anew for each
  // connection.
  vantle_replying("silent", std::nullopt);
  struct Case {
    const char* label;
    bj::object config;
    std::string error;  // the outermost message
  };
  // A zero timeout expires at once and does not mean "no limit". The message repeats the
  // configured seconds, and the last case really waits one second. For "absent" the path is
  // computed but nothing is bound there, so connecting fails before any timeout.
  const Case cases[] = {
      {"no name", {}, "health_check requires 'vantle_name' config"},
      {"a name that is no text",
       {{"vantle_name", 5}},
       "health_check requires 'vantle_name' config"},
      {"nobody listening",
       {{"vantle_name", "absent"}},
       "Failed to connect to " + context.socket_path_for("absent").value()},
      {"no time at all",
       {{"vantle_name", "silent"}, {"timeout_secs", 0}},
       "Health check timeout after 0s"},
      {"a silent vantle runs out of time",
       {{"vantle_name", "silent"}, {"timeout_secs", 1}},
       "Health check timeout after 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto output = check(c.config);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), c.error);
  }
}

}  // namespace
}  // namespace halvex::neural_executor
