// The one exchange of the nucleus client commands with a running VEZERAR's Neural API, against a
// socket that answers each connection with the bytes the case gives.

#include "base/json/write.hpp"
#include "cli/modes/nucleus/remote.hpp"
#include "core/ipc/connection.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace halvex::cli {
namespace {

namespace asio = boost::asio;

// In each row one of value and error is set and the other is nullptr. The loop chooses its branch
// by value alone, so a row with both null would go on to build a std::string from a null pointer.
struct RemoteCase {
  const char* what;
  std::string reply;  // the bytes sent back, after which the connection closes
  const char* value;  // the returned reply as sorted JSON, or nullptr on error
  const char* error;  // the error's message, when value is nullptr ("" : any error)
};

TEST(NucleusRemoteRpc, ReturnsTheReplyOrTheErrorItCarries) {
  // Two rows fix how an error member is treated: it wins over a result next to it, and it counts
  // by being present, so {"error":null} fails as well. The error text is printed with sorted keys,
  // which is why code comes before message although the reply sends them the other way round.
  const std::vector<RemoteCase> cases = {
      {"foreign id accepted", "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"ok\":true}}\n",
       R"({"id":7,"jsonrpc":"2.0","result":{"ok":true}})", nullptr},
      {"error wins over result",
       "{\"result\":1,\"error\":{\"message\":\"Method not found\",\"code\":-32601}}\n", nullptr,
       R"(JSON-RPC error: {"code":-32601,"message":"Method not found"})"},
      {"null error", "{\"error\":null}\n", nullptr, "JSON-RPC error: null"},
      {"only the first line", "{\"result\":1}\n{\"result\":2}\n", R"({"result":1})", nullptr},
      {"spaces and carriage return", "   {\"result\":1}\r\n", R"({"result":1})", nullptr},
      {"no line feed before the end", "{\"result\":1}", R"({"result":1})", nullptr},
      {"bare number", "42\n", "42", nullptr},
      {"closed without a reply", "", nullptr, "Invalid JSON-RPC response"},
      {"text after the value", "{\"result\":1} x\n", nullptr, "Invalid JSON-RPC response"},
      {"not UTF-8", "{\"result\":\"\xFF\"}\n", nullptr, ""},
  };

  asio::io_context io;
  test_support::TempDir dir;
  const std::string socket = dir.file("neural-api-f.sock");
  std::vector<std::string> requests;
  // The handler holds cases and requests by reference; both are declared before server, so they
  // are destroyed after it.
  auto server = test_support::StreamServer::unix_path(
      io, socket, [&](core::ipc::IpcStream& stream, std::size_t number) -> asio::awaitable<void> {
        auto line = co_await core::ipc::read_line(stream);
        // An unreadable request still takes a slot, so the size check below counts connections and
        // requests[0] and requests[1] stay matched to the first two rows.
        requests.push_back(line ? *line : std::string("<unreadable>"));
        // Connections are numbered from zero, so the nth call gets the nth row's reply. This holds
        // only while each call opens exactly one connection; an extra one would shift every later
        // row.
        const std::string& reply = cases.at(number).reply;
        const std::array<asio::const_buffer, 1> buffers{asio::buffer(reply)};
        co_await stream.write_all(buffers);
      });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An asio awaitable does nothing until it is driven. run drives it on io, the context the
    // server uses too, so the handler can answer while the call waits.
    auto call = nucleus_remote_rpc(socket, "lifecycle.status", boost::json::object{});
    auto outcome = test_support::run(io, std::move(call));
    if (c.value != nullptr) {
      ASSERT_TRUE(outcome) << outcome.error().full();
      EXPECT_EQ(json::to_sorted_text(*outcome), c.value);
    } else {
      ASSERT_FALSE(outcome);
      // An empty error text asks only that the failure is not reported with the generic message,
      // so bytes that are not UTF-8 must be told apart from a reply that does not parse.
      if (std::string(c.error).empty()) {
        EXPECT_NE(outcome.error().message(), "Invalid JSON-RPC response");
      } else {
        EXPECT_EQ(outcome.error().message(), c.error);
      }
    }
  }
  // Fatal on a mismatch, because the checks below index the first two requests.
  ASSERT_EQ(requests.size(), cases.size());
  // Each request is one line of its own with a fresh id.
  EXPECT_TRUE(
      requests[0].starts_with(R"({"jsonrpc":"2.0","method":"lifecycle.status","params":{},"id":)"))
      << requests[0];
  // Method and params are the same in both calls, so only the id can make the two lines differ.
  EXPECT_NE(requests[0], requests[1]);
}

TEST(NucleusRemoteRpc, SendsParamsInNameOrder) {
  asio::io_context io;
  test_support::TempDir dir;
  const std::string socket = dir.file("neural-api-f.sock");
  std::string request;
  auto server = test_support::StreamServer::unix_path(
      io, socket, [&](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        auto line = co_await core::ipc::read_line(stream);
        // On a failed read request stays empty and the prefix check at the end fails.
        if (line) request = *line;
        const std::string reply = "{\"result\":{}}\n";
        const std::array<asio::const_buffer, 1> buffers{asio::buffer(reply)};
        co_await stream.write_all(buffers);
      });
  // Boost.JSON objects keep insertion order, and the names go in unsorted at both levels. The
  // sorted text expected below must therefore come from the sending side.
  boost::json::object inner;
  inner.emplace("node_id", "n");
  inner.emplace("mode", "m");
  inner.emplace("family_id", "f");
  boost::json::object params;
  params.emplace("params", std::move(inner));
  params.emplace("graph_id", "g");
  auto call = nucleus_remote_rpc(socket, "graph.execute", std::move(params));
  ASSERT_TRUE(test_support::run(io, std::move(call)));
  // Only params is sorted; the outer members keep the order jsonrpc, method, params, id. The
  // prefix stops before the id's value, which changes from call to call.
  const auto prefix =
      std::string(R"({"jsonrpc":"2.0","method":"graph.execute","params":{"graph_id":"g",)"
                  R"("params":{"family_id":"f","mode":"m","node_id":"n"}},"id":)");
  EXPECT_TRUE(request.starts_with(prefix)) << request;
  EXPECT_TRUE(request.ends_with("}\n")) << request;
}

// A peer that never answers, or answers without end, cannot hold the command: the wait is bounded
// and so is the reply line.
TEST(NucleusRemoteRpc, SilentAndEndlessRepliesEndTheCall) {
  asio::io_context io;
  test_support::TempDir dir;
  const std::string socket = dir.file("neural-api-f.sock");
  auto server = test_support::StreamServer::unix_path(
      io, socket, [&](core::ipc::IpcStream& stream, std::size_t number) -> asio::awaitable<void> {
        (void)co_await core::ipc::read_line(stream);
        // The first connection, number 0, gets no bytes at all; the second gets one byte more than
        // the line limit and no line feed.
        if (number == 1) {
          const std::string endless(core::ipc::kMaxResponseLineBytes + 1, '7');
          const std::array<asio::const_buffer, 1> buffers{asio::buffer(endless)};
          co_await stream.write_all(buffers);
        }
        // Stays until the client goes away.
        std::array<char, 64> sink{};
        // Returning here would close the connection, and the client would see an ended stream
        // instead of running into its own time limit.
        while (true) {
          auto got = co_await stream.read_some(asio::buffer(sink));
          if (!got || *got == 0) break;
        }
      });

  // This form takes the time limit as an argument; one second keeps the test short and shows up as
  // "1s" in the message.
  auto quiet = nucleus_remote_exchange(socket, "lifecycle.status", boost::json::object{},
                                       std::chrono::seconds(1));
  auto silent = test_support::run(io, std::move(quiet));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "No reply from the Neural API at " + socket + " within 1s");

  auto flood = nucleus_remote_rpc(socket, "lifecycle.status", boost::json::object{});
  auto endless = test_support::run(io, std::move(flood));
  ASSERT_FALSE(endless);
  // The generic message would mean that the oversized line had been taken as a reply and parsed.
  EXPECT_NE(endless.error().message(), "Invalid JSON-RPC response");
}

TEST(NucleusRemoteRpc, NoSocketIsNamedByItsPath) {
  asio::io_context io;
  test_support::TempDir dir;
  // Nothing binds this path, so the connection attempt itself fails.
  const std::string socket = dir.file("neural-api-none.sock");
  auto call = nucleus_remote_rpc(socket, "lifecycle.shutdown_all", boost::json::object{});
  auto outcome = test_support::run(io, std::move(call));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Neural API socket not found at " + socket);
  EXPECT_NE(outcome.error().full(), outcome.error().message()) << "the system error beneath";
}

}  // namespace
}  // namespace halvex::cli
