// The one-request exchange of `nucleus ingest` and `nucleus emit` with a VEZERAR's Neural API,
// against an in-test socket that reads the whole request up to the end of the stream and then
// answers with the bytes the case gives.

#include "base/json/write.hpp"
#include "cli/modes/nucleus/ingest.hpp"
#include "core/ipc/connection.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace halvex::cli {
namespace {

namespace asio = boost::asio;

// Every byte the peer sends until it shuts down its sending direction. A client that leaves its
// side open keeps this waiting, and then no answer is ever written.
asio::awaitable<std::string> read_to_end(core::ipc::IpcStream& stream) {
  std::string received;
  std::array<char, 4096> chunk{};
  while (true) {
    auto got = co_await stream.read_some(asio::buffer(chunk));
    if (!got || *got == 0) break;
    received.append(chunk.data(), *got);
  }
  co_return received;
}

asio::awaitable<void> write_text(core::ipc::IpcStream& stream, const std::string& text) {
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(text)};
  co_await stream.write_all(buffers);
}

types::JsonRpcRequest request_with_id(std::int64_t id) {
  boost::json::object params;
  params.emplace("signal", "nest.emit_spore");
  return types::JsonRpcRequest{{}, "signal.dispatch", boost::json::value(std::move(params)), id};
}

class NucleusIngestRpc : public ::testing::Test {
 protected:
  NucleusIngestRpc() { env_.unset_secure_channel_settings(); }

  test_env::EnvScope env_;
  asio::io_context io_;
  test_support::TempDir dir_;
  std::string socket_ = dir_.file("neural-api-f.sock");
};

struct ReplyCase {
  const char* what;
  std::string reply;  // the bytes sent back, after which the connection closes
  const char* value;  // the returned value as sorted JSON, or nullptr on error
  const char* error;  // the error's outermost message when value is nullptr
};

TEST_F(NucleusIngestRpc, SendsSignalRequestAndEndOfStreamThenReturnsTheFirstLine) {
  const std::vector<ReplyCase> cases = {
      {"result", "{\"jsonrpc\":\"2.0\",\"result\":{\"ok\":true},\"id\":9}\n",
       R"({"id":9,"jsonrpc":"2.0","result":{"ok":true}})", nullptr},
      {"an error answer is a value", "{\"error\":{\"message\":\"m\",\"code\":-32601}}\n",
       R"({"error":{"code":-32601,"message":"m"}})", nullptr},
      {"only the first line", "{\"result\":1}\n{\"result\":2}\n", R"({"result":1})", nullptr},
      {"no line end before the end of the stream", "{\"result\":1}", R"({"result":1})", nullptr},
      {"leading blanks and carriage return", "  \t{\"result\":1}\r\n", R"({"result":1})", nullptr},
      {"null", "null\n", "null", nullptr},
      {"number", "42\n", "42", nullptr},
      {"array", "[1,\"a\"]\n", R"([1,"a"])", nullptr},
      {"closed without a reply", "", nullptr, "Invalid JSON-RPC response"},
      {"blank line", " \n{\"result\":1}\n", nullptr, "Invalid JSON-RPC response"},
      {"two values on one line", "{\"result\":1} {}\n", nullptr, "Invalid JSON-RPC response"},
      {"not UTF-8", "{\"result\":\"\xFF\"}\n", nullptr, "stream did not contain valid UTF-8"},
  };
  std::vector<std::string> received;
  auto server = test_support::StreamServer::unix_path(
      io_, socket_, [&](core::ipc::IpcStream& stream, std::size_t number) -> asio::awaitable<void> {
        received.push_back(co_await read_to_end(stream));
        co_await write_text(stream, cases.at(number).reply);
      });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto call = nucleus_ingest_rpc_call(socket_, request_with_id(7), std::chrono::seconds(10));
    auto outcome = test_support::run(io_, std::move(call));
    if (c.value != nullptr) {
      ASSERT_TRUE(outcome) << outcome.error().full();
      EXPECT_EQ(json::to_sorted_text(*outcome), c.value);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), c.error) << outcome.error().full();
    }
  }
  ASSERT_EQ(received.size(), cases.size());
  for (const auto& bytes : received) {
    EXPECT_EQ(
        bytes,
        "\xEC\x01"
        R"({"jsonrpc":"2.0","method":"signal.dispatch","params":{"signal":"nest.emit_spore"},"id":7})"
        "\n");
  }
}

TEST_F(NucleusIngestRpc, ReachesAnAbstractSocketByItsLeadingNul) {
  const std::string name = test_support::unique_abstract_name();
  auto server = test_support::StreamServer::abstract(
      io_, name, [&](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        (void)co_await read_to_end(stream);
        co_await write_text(stream, "{\"result\":true}\n");
      });
  auto call = nucleus_ingest_rpc_call(std::string(1, '\0') + name, request_with_id(1));
  auto outcome = test_support::run(io_, std::move(call));
  ASSERT_TRUE(outcome) << outcome.error().full();
  EXPECT_EQ(json::to_sorted_text(*outcome), R"({"result":true})");
}

// A peer that never answers, or answers without end, cannot hold the command: the wait is bounded
// and so is the reply line.
TEST_F(NucleusIngestRpc, SilentAndEndlessRepliesEndTheCall) {
  auto server = test_support::StreamServer::unix_path(
      io_, socket_, [&](core::ipc::IpcStream& stream, std::size_t number) -> asio::awaitable<void> {
        (void)co_await read_to_end(stream);
        if (number == 1) {
          co_await write_text(stream, std::string(core::ipc::kMaxResponseLineBytes + 1, '7'));
        }
        // Stays silent, with the connection open, for longer than the client waits.
        asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::seconds(30));
        (void)co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
      });

  auto quiet = nucleus_ingest_rpc_call(socket_, request_with_id(1), std::chrono::milliseconds(300));
  auto silent = test_support::run(io_, std::move(quiet));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().full(), "Timeout waiting for Neural API response");

  auto flood = nucleus_ingest_rpc_call(socket_, request_with_id(2));
  auto endless = test_support::run(io_, std::move(flood));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().io_error(), boost::system::errc::message_size)
      << endless.error().full();
}

TEST_F(NucleusIngestRpc, NoSocketIsNamedByItsPathOverTheSystemError) {
  const std::string missing = dir_.file("neural-api-none.sock");
  auto call = nucleus_ingest_rpc_call(missing, request_with_id(1));
  auto outcome = test_support::run(io_, std::move(call));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Failed to connect to Neural API at " + missing);
  EXPECT_EQ(outcome.error().io_error(), boost::system::errc::no_such_file_or_directory)
      << outcome.error().full();
}

}  // namespace
}  // namespace halvex::cli
