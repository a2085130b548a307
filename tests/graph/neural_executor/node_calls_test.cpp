// The timed line call against a small line server scripted per case, and the wording of the
// error-context wrappers.

#include "graph/neural_executor/node_calls.hpp"

#include "support/io_run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the server does once it has read the request line: the chunks it writes, in order.
struct Script {
  std::vector<std::string> chunks;
  bool answer = true;  // false: write nothing and wait for the caller to go
};

class NodeCallTest : public ::testing::Test {
 protected:
  base::Result<boost::json::value> call(Script script, std::chrono::nanoseconds timeout = 10s) {
    // Each call has its own server, kept (with its script) until the test ends: a handler may
    // still be suspended when the call returns, and resumes in the next call's run.
    const std::string socket = dir.file("node" + std::to_string(servers.size()) + ".sock");
    const Script& kept = scripts.emplace_back(std::move(script));
    servers.push_back(test_support::StreamServer::unix_path(
        io, socket,
        [this, &script = kept](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
          auto line = co_await core::ipc::read_line(stream);
          if (!line) co_return;
          received.push_back(*line);
          if (!script.answer) {
            co_await core::ipc::read_line(stream);  // until the caller shuts its side
            co_return;
          }
          for (const auto& chunk : script.chunks) {
            const std::array<asio::const_buffer, 1> buffers{asio::buffer(chunk)};
            co_await stream.write_all(buffers);
          }
        }));
    auto task = [&]() -> asio::awaitable<base::Result<boost::json::value>> {
      asio::local::stream_protocol::socket client(io);
      co_await client.async_connect(asio::local::stream_protocol::endpoint(socket),
                                    asio::use_awaitable);
      core::ipc::IpcStream stream(std::move(client));
      co_return co_await timed_line_call(std::move(stream), timeout,
                                         R"({"jsonrpc":"2.0","method":"health","id":1})", "ferrox");
    };
    return test_support::run(io, task());
  }

  test_support::TempDir dir;
  asio::io_context io;
  std::list<Script> scripts;
  std::vector<std::unique_ptr<test_support::StreamServer>> servers;
  std::vector<std::string> received;
};

TEST_F(NodeCallTest, ResponseLinesAreAssembledAndParsedWhateverTheirShape) {
  struct Case {
    std::vector<std::string> chunks;
    const char* value;
  };
  const Case cases[] = {
      // Split over several writes; what follows the first line end is dropped.
      {{R"({"jsonrpc":"2.0",)", R"("result":{"ok":true},"id":1})", "\n{\"next\":1}\n"},
       R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})"},
      // Valid JSON that is no JSON-RPC response comes back as it is.
      {{"[1,2]\r\n"}, "[1,2]"},
      // A last line without a line end counts when the peer closes.
      {{"42"}, "42"},
  };
  for (const Case& c : cases) {
    received.clear();
    auto value = call({c.chunks});
    ASSERT_TRUE(value) << value.error().full();
    EXPECT_EQ(boost::json::serialize(*value), c.value);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], "{\"jsonrpc\":\"2.0\",\"method\":\"health\",\"id\":1}\n");
  }
}

TEST_F(NodeCallTest, UnparseableOrMissingAnswersAreInvalidJson) {
  for (const Script& script : {Script{{"not json\n"}}, Script{{}}}) {
    auto value = call(script);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), "Invalid JSON response from ferrox");
    ASSERT_EQ(value.error().chain().size(), 2u);
    EXPECT_TRUE(value.error().json_error());
  }
}

TEST_F(NodeCallTest, SilentPeerRunsIntoTheReadTimeout) {
  auto value = call({{}, false}, 50ms);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), "Read timeout (50ms) from ferrox");
}

TEST_F(NodeCallTest, ResponseLongerThanTheCapIsARefusedRead) {
  auto value = call({{std::string(kMaxNodeResponseBytes + 1, ' ')}});
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(),
            "response line longer than " + std::to_string(kMaxNodeResponseBytes) + " bytes");
}

TEST(NodeCallWrappersTest, FailuresGetTheirWordingAndSuccessesPassUnchanged) {
  const auto failed = base::Result<int>(base::ErrorChain::because("Connection refused"));
  const auto ok = base::Result<int>(7);

  EXPECT_EQ(*context_wrap_error(ok, "unused"), 7);
  const auto wrapped = context_wrap_error(failed, "Failed to connect to ferrox at /s");
  EXPECT_EQ(wrapped.error().full(), "Failed to connect to ferrox at /s: Connection refused");

  EXPECT_EQ(*context_decrypt_frame_failed(ok, "ferrox"), 7);
  EXPECT_EQ(context_decrypt_frame_failed(failed, "ferrox").error().full(),
            "decrypt_frame failed for ferrox: Connection refused");

  EXPECT_EQ(*context_health_check_timeout(std::optional<int>(3), 5s), 3);
  EXPECT_EQ(context_health_check_timeout(std::optional<int>(), 5s).error().message(),
            "Health check timeout after 5s");

  EXPECT_EQ(*context_wrap_error_b(std::optional<int>(4), "unused"), 4);
  EXPECT_EQ(context_wrap_error_b(std::optional<int>(), "Timeout connecting to ferrox at /s")
                .error()
                .full(),
            "Timeout connecting to ferrox at /s");

  EXPECT_EQ(boost::json::serialize(*context_invalid_decrypted_json(
                halvex::json::read_document(R"({"a":1})"), "ferrox")),
            R"({"a":1})");
  const auto bad = context_invalid_decrypted_json(halvex::json::read_document("{"), "ferrox");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid decrypted JSON response from ferrox");
  EXPECT_EQ(bad.error().chain().size(), 2u);
}

}  // namespace
}  // namespace halvex::neural_executor
