// The nodes that talk to the family's security vantle: seed derivation and lineage verification.
// In-test line servers play the provider where the reply's shape is the point; a stand-in ferrox
// behind the zrqn channel shows what a real provider is sent.

#include "graph/neural_executor/lineage_node.hpp"
#include "graph/neural_executor/seed_node.hpp"

#include "base/log_targets.hpp"
#include "core/ipc/connection.hpp"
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

#include <array>
#include <fstream>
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

// The provider tests run the node and an in-test server on one io_context. The server keeps the
// raw request in received, where a test can check what was asked or that nothing was asked.
class SecurityNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset_secure_channel_settings();
    for (const auto* name : {"STANDIN_RECORD", "STANDIN_RECORD_DIR"}) env.unset(name);
  }

  // A provider on a fresh socket that answers the first request line with `reply`; returns the
  // socket path. What it received lands in `received`.
  std::string provider_replying(std::string reply) {
    // The number of servers so far makes the name unique: the first is provider0.sock and the next
    // provider1.sock, so providers of several cases can exist side by side in one test.
    const std::string socket = dir.file("provider" + std::to_string(servers.size()) + ".sock");
    // The handler keeps a reference to this element. A std::list does not move its elements when
    // it grows, so the reference stays good when later cases add replies; a vector could leave it
    // dangling.
    const auto& kept = replies.emplace_back(std::move(reply));
    servers.push_back(test_support::StreamServer::unix_path(
        io, socket,
        [this, &kept](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
          // A connection adds its entry before the first read, so an empty received list means
          // that nobody connected, not merely that no bytes came.
          std::string& bytes = received.emplace_back();
          std::array<char, 4096> chunk{};
          while (bytes.find('\n') == std::string::npos) {
            auto got = co_await stream.read_some(asio::buffer(chunk));
            // If the peer closes or fails before the newline, no reply is written, and whatever
            // arrived stays in received.
            if (!got || *got == 0) co_return;
            bytes.append(chunk.data(), *got);
          }
          const std::array<asio::const_buffer, 1> buffers{asio::buffer(kept)};
          co_await stream.write_all(buffers);
        }));
    return socket;
  }

  // The node type and the operation are left unset, because these tests call the node's function
  // directly and give it its settings through the config.
  neural_graph::GraphNode node_with(bj::object config) {
    neural_graph::GraphNode node;
    node.id = "n";
    node.config = std::move(config);
    return node;
  }

  test_env::EnvScope env;
  test_support::TempDir dir;
  asio::io_context io;
  std::list<std::string> replies;
  std::vector<std::unique_ptr<test_support::StreamServer>> servers;
  std::vector<std::string> received;
};

TEST_F(SecurityNodesTest, SeedRequestReachesTheProviderOverTheSecureChannel) {
  env.set("FAMILY_ID", "f1");
  const std::string ferrox = dir.file("ferrox-f1.sock");
  const std::string record = dir.file("ferrox.jsonl");
  env.set("HALVEX_SECURITY_SOCKET", ferrox);
  // The handle is kept for the whole test, since all cases talk to this one process and append to
  // one record.
  auto child = test_support::start_standin(
      "ferrox", ferrox,
      bj::parse(R"({"methods": {"crypto.derive_seed": {"result": {"seed_ref": "s-1"}}}})"),
      {"--zrqn", "--record", record});
  const auto context = ExecutionContext::make({{"FAMILY_ID", "f1"}, {"SECURITY_SOCKET", ferrox}});

  struct Case {
    const char* label;
    bj::object config;
    const char* source;
  };
  // A source that is not text is not an error: 5 is treated like a missing source and becomes
  // "family".
  const Case cases[] = {
      {"no source: the family", {}, "family"},
      {"a source of text, as it is", {{"source", "hardware"}}, "hardware"},
      {"a source that is no text counts as absent", {{"source", 5}}, "family"},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto node = node_with(c.config);
    // The request is complete and answered when this returns, so the record can be read right
    // after it.
    auto output = test_support::run(io, execute_derive_seed_node(node, context));
    ASSERT_TRUE(output) << output.error().full();
    // The provider's result is the output itself, without the wrapper of method, target and
    // success that the RPC-call node adds.
    EXPECT_EQ(*output, bj::parse(R"({"seed_ref":"s-1"})"));

    std::vector<bj::value> requests;
    // The record is read from the start each time and still holds the requests of earlier cases.
    // Other methods are skipped, so traffic beyond the derivation itself does not disturb the
    // count.
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      auto request = bj::parse(line);
      if (request.at("method") == "crypto.derive_seed") requests.push_back(request);
    }
    // Each case must add exactly one derivation, so the expected sizes are 1, 2 and 3, and the
    // last entry is the one this case sent.
    ASSERT_EQ(requests.size(), ++sent);
    EXPECT_EQ(requests.back().at("params"), bj::value({{"family_id", "f1"}, {"source", c.source}}));
  }
}

// The text "null" and a null pointer mean different things in this table: the first is a JSON null
// that the node returns as its output, the second says that the node fails.
TEST_F(SecurityNodesTest, SeedOutputIsTheProvidersResultAndAnythingElseFails) {
  struct Case {
    const char* label;
    std::optional<std::string> reply;  // none: no provider in the run's environment
    const char* output;                // null when the node fails
    std::string error;
  };
  // An error reply is put into the message as whole JSON text, code included. A reply with neither
  // a result nor an error and a reply that is not an object end in the same message.
  const Case cases[] = {
      {"a null result is an output", "{\"jsonrpc\":\"2.0\",\"result\":null,\"id\":1}\n", "null",
       ""},
      {"error reply",
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"Method not "
       "found\"},\"id\":1}\n",
       nullptr, R"(Crypto derive failed: {"code":-32601,"message":"Method not found"})"},
      {"neither member", "{}\n", nullptr, "Invalid response from security provider"},
      {"not an object", "[1]\n", nullptr, "Invalid response from security provider"},
      {"no provider", std::nullopt, nullptr, "No security provider found for seed derivation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ExecutionContext::Env run_env{{"FAMILY_ID", "f1"}};
    // Without a reply the variable is left out altogether, so the run has no provider to find.
    if (c.reply) run_env["SECURITY_SOCKET"] = provider_replying(*c.reply);
    const auto context = ExecutionContext::make(run_env);
    const auto node = node_with({});
    auto output = test_support::run(io, execute_derive_seed_node(node, context));
    if (c.output != nullptr) {
      ASSERT_TRUE(output) << output.error().full();
      EXPECT_EQ(*output, bj::parse(c.output));
    } else {
      ASSERT_FALSE(output);
      EXPECT_EQ(output.error().full(), c.error);
    }
  }

  // An endpoint that is no socket: the executor RPC's own failure, unchanged.
  const auto context = ExecutionContext::make({{"SECURITY_ENDPOINT", "not-a-socket"}});
  const auto node = node_with({});
  auto output = test_support::run(io, execute_derive_seed_node(node, context));
  ASSERT_FALSE(output);
  // The message has no "Crypto derive failed" in front, which sets a failed connection apart from
  // a provider that answered with an error.
  EXPECT_EQ(output.error().message(), "Failed to connect to not-a-socket");
}

// The node itself succeeds in every row of the table, even with no provider or an error reply. A
// caller must therefore read the verified member of the output and cannot take success of the node
// as proof of lineage.
TEST_F(SecurityNodesTest, LineageOutputIsTheProvidersVerdictAndFailsClosedWithout) {
  const std::string target(base::log_targets::kExecutorNodeHandlers);
  const std::string not_verified = "⚠️  Lineage not verified for lyrion";
  const std::string verified = "✅ Lineage verified for lyrion";
  struct Case {
    const char* label;
    std::optional<std::string> reply;  // none: no provider in the run's environment
    const char* output;
    std::string log_line;
    spdlog::level::level_enum level;
  };
  // Only the boolean true counts as verified. The text "yes" is passed through in the output
  // unchanged but is logged as not verified. Where there is no verdict to pass on, the node builds
  // an output of its own with verified set to false and an error text.
  const Case cases[] = {
      {"verified",
       "{\"jsonrpc\":\"2.0\",\"result\":{\"verified\":true,\"by\":\"seed\"},\"id\":1}\n",
       R"({"verified":true,"by":"seed"})", verified, info},
      {"not verified: the verdict as it came",
       "{\"jsonrpc\":\"2.0\",\"result\":{\"verified\":false},\"id\":1}\n", R"({"verified":false})",
       not_verified, warn},
      {"a verdict that is no boolean true",
       "{\"jsonrpc\":\"2.0\",\"result\":{\"verified\":\"yes\"},\"id\":1}\n",
       R"({"verified":"yes"})", not_verified, warn},
      {"error reply: no result",
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32000,\"message\":\"x\"},\"id\":1}\n",
       R"({"error":"No result in response","verified":false})",
       "⚠️  Lineage verification response missing result", warn},
      {"no provider", std::nullopt,
       R"({"error":"Security provider unavailable — cannot verify lineage",)"
       R"("method":"no_security_provider","verified":false})",
       "⚠️  No security provider for lineage verification — failing closed", warn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Requests of earlier cases are dropped so that the size check below counts this case alone.
    received.clear();
    ExecutionContext::Env run_env{{"FAMILY_ID", "f1"}};
    if (c.reply) run_env["SECURITY_SOCKET"] = provider_replying(*c.reply);
    const auto context = ExecutionContext::make(run_env);
    const auto node = node_with({{"vantle_name", "lyrion"}});
    // A new capture for each case keeps a line logged by an earlier case from satisfying this
    // one's checks.
    test_logs::LogCapture logs(target);
    auto output = test_support::run(io, execute_lineage_verify_node(node, context));
    ASSERT_TRUE(output) << output.error().full();
    EXPECT_EQ(*output, bj::parse(c.output));
    EXPECT_TRUE(logs.has(c.level, c.log_line));
    // The success line must appear exactly when it is expected, so a case that warns and also
    // claims success fails here.
    EXPECT_EQ(logs.has(info, verified), c.log_line == verified);
    if (c.reply) {
      ASSERT_EQ(received.size(), 1u);
      // The stored bytes still end in the newline, which the parser accepts as trailing white
      // space. The family comes from the run's environment, as the config names only the vantle.
      EXPECT_EQ(bj::parse(received[0]).at("params"),
                bj::value({{"vantle_name", "lyrion"}, {"family_id", "f1"}}));
      EXPECT_EQ(bj::parse(received[0]).at("method"), "lineage.verify");
    } else {
      EXPECT_TRUE(received.empty());
    }
  }

  // A name that is no text fails before any provider is asked.
  const auto context =
      ExecutionContext::make({{"SECURITY_SOCKET", provider_replying("{\"result\":1}\n")}});
  // The provider is ready to answer, so the empty list at the end shows that the node refused the
  // config before connecting. Clearing first keeps this independent of which case ran last above.
  received.clear();
  const auto node = node_with({{"vantle_name", 7}});
  auto output = test_support::run(io, execute_lineage_verify_node(node, context));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().full(), "lineage.verify requires 'vantle_name' config");
  EXPECT_TRUE(received.empty());
}

}  // namespace
}  // namespace halvex::neural_executor
