// Raw JSON-RPC on the API socket: the local answers, the refusals, and a session over a
// connected socket pair, forwarding to a Neural API that is not there.

#include "servers/api/raw_jsonrpc.hpp"

#include "api_test_support.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <atomic>
#include <thread>

namespace halvex::api {
namespace {

std::string reply_text(std::string_view line) {
  return json::to_sorted_text(handle_raw_jsonrpc_line(line));
}

constexpr std::string_view kNotFound =
    ". capability.call and graph.execute are auto-proxied; other Neural API methods require the "
    "neural-api socket";

TEST(RawJsonRpcLine, LocalAnswersAndRefusals) {
  struct Case {
    std::string line;
    std::string reply;
  };
  for (
      const Case& c : {
          Case{
              R"({"jsonrpc":"2.0","method":"health","id":7})",
              R"({"id":7,"jsonrpc":"2.0","result":{"status":"alive","vantle":"halvex","version":"4.57.0"}})"},
          Case{
              R"({"jsonrpc":"2.0","method":"health.liveness"})",
              R"({"id":null,"jsonrpc":"2.0","result":{"status":"alive","vantle":"halvex","version":"4.57.0"}})"},
          Case{R"({})", R"({"error":{"code":-32601,"message":"Method not found: )" +
                            std::string(kNotFound) + R"("},"id":null,"jsonrpc":"2.0"})"},
          Case{R"([{"jsonrpc":"2.0","method":"health","id":1}])",
               R"({"error":{"code":-32601,"message":"Method not found: )" + std::string(kNotFound) +
                   R"("},"id":null,"jsonrpc":"2.0"})"},
          Case{R"({"method":"Health","id":"x"})",
               R"({"error":{"code":-32601,"message":"Method not found: Health)" +
                   std::string(kNotFound) + R"("},"id":"x","jsonrpc":"2.0"})"},
          Case{
              R"({"protocol":"zrqn"})",
              R"({"error":{"code":-32001,"data":{"protocol":"zrqn","redirect":"neural-api"},"message":"ZRQN not supported on halvex API socket. Use the neural-api socket for ZRQN-authenticated connections."},"id":null,"jsonrpc":"2.0"})"},
          Case{R"({"protocol":"ZRQN"})",
               R"({"error":{"code":-32601,"message":"Method not found: )" + std::string(kNotFound) +
                   R"("},"id":null,"jsonrpc":"2.0"})"},
          Case{"not json",
               R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      }) {
    EXPECT_EQ(reply_text(c.line), c.reply) << c.line;
  }
}

TEST(RawJsonRpcLine, SelfDescriptions) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(
      reply_text(R"({"method":"vantle.list","id":1})"),
      R"x({"id":1,"jsonrpc":"2.0","result":{"count":1,"note":"halvex API socket reports itself only. For full topology use the neural-api socket (topology.vantles)","vantles":[{"capabilities":["orchestration"],"name":"halvex","pid":)x" +
          pid + R"(,"socket":"self","status":"running"}]}})");
  EXPECT_EQ(
      reply_text(R"({"method":"capability.list","id":1})"),
      R"({"id":1,"jsonrpc":"2.0","result":{"http_api":["/api/v1/health","/api/v1/topology","/api/v1/genome/list","/api/v1/trust/identity","/api/v1/events/stream"],"methods":["health.check","health.liveness","identity.get","capabilities.list","capability.call","graph.execute","vantle.list"],"note":"capability.call and graph.execute are proxied to the Neural API socket automatically. Full HTTP API also available.","vantle":"halvex"}})");
  EXPECT_EQ(
      reply_text(R"({"method":"identity","id":1})"),
      R"({"id":1,"jsonrpc":"2.0","result":{"note":"halvex API socket proxies capability.call and graph.execute to Neural API automatically","role":"orchestrator","transport":"http+jsonrpc","vantle":"halvex","version":"4.57.0"}})");
}

// Sends `input` on one end of a socket pair whose other end runs the session, then reads every
// reply until the session closes its end.
std::string session_output(std::string buffered, std::string input) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket server(io);
  boost::asio::local::stream_protocol::socket client(io);
  boost::asio::local::connect_pair(server, client);
  boost::asio::write(client, boost::asio::buffer(input));
  client.shutdown(boost::asio::socket_base::shutdown_send);
  auto ended = test_support::run(
      io, serve_raw_jsonrpc(core::ipc::IpcStream(std::move(server)), std::move(buffered), "fam"));
  EXPECT_TRUE(ended) << (ended ? "" : ended.error().message());
  std::string out;
  boost::system::error_code ec;
  boost::asio::read(client, boost::asio::dynamic_buffer(out), ec);
  return out;
}

TEST(RawJsonRpcSession, OneReplyPerLineBlankLinesSkippedForwardsNeedTheNeuralApi) {
  test_support::TempDir dir;
  test_env::EnvScope socket_dir;
  socket_dir.set("HALVEX_SOCKET_DIR", dir.path().string());
  // The session's family names the socket, not the environment's.
  test_env::EnvScope family;
  family.set("FAMILY_ID", "elsewhere");
  const std::string missing = dir.file("neural-api-fam.sock");
  const std::string out = session_output(R"({"jsonrpc":"2.0","method":"health","id":1})"
                                         "\n   \n",
                                         "not json\n"
                                         R"({"jsonrpc":"2.0","method":"topology.vantles","id":2})"
                                         "\n"
                                         R"({"jsonrpc":"2.0","method":"vantle.list","id":3})");
  const std::vector<std::string> expected{
      R"({"id":1,"jsonrpc":"2.0","result":{"status":"alive","vantle":"halvex","version":"4.57.0"}})",
      R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})",
      R"({"error":{"code":-32002,"message":"Neural API not running (socket not found: )" + missing +
          R"(). Start with `halvex nucleus` or `halvex neural-api`"},"id":2,"jsonrpc":"2.0"})",
  };
  std::string want;
  for (const std::string& line : expected) want += line + "\n";
  ASSERT_TRUE(out.starts_with(want)) << out;
  // The last line had no newline: the end of the stream ended it, and it was answered.
  EXPECT_NE(out.find(R"("id":3,"jsonrpc":"2.0","result":{"count":1)"), std::string::npos) << out;
}

// Every id comes back exactly as the request wrote it, a number no double writes back the same
// way included, and from the member a repeated "id" keeps (the last); every reply is JSON.
TEST(RawJsonRpcSession, AnIdComesBackAsItsRequestWroteIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("id":18446744073709551617)", "18446744073709551617"},
      {R"("id":-9223372036854775809)", "-9223372036854775809"},
      {R"("id":12345678901234567890123)", "12345678901234567890123"},
      {R"("id":1e2)", "1e2"},
      {R"("id":-0)", "-0"},
      {R"("id":1.50)", "1.50"},
      {R"("id":7)", "7"},
      {R"("id":"s")", R"("s")"},
      {R"("id":null)", "null"},
      {R"("id":"abc","params":{},"id":1.5)", "1.5"},
      {R"("id":2.50,"params":{},"id":"abc")", R"("abc")"},
  };
  std::string input;
  for (const auto& [members, id] : cases) {
    input += R"({"jsonrpc":"2.0","method":"health",)" + members + "}\n";
  }
  const std::string out = session_output("", input);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = out.find('\n', start);
    lines.push_back(out.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), cases.size()) << out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(R"({"id":)" + cases[i].second + R"(,"jsonrpc":"2.0",)"))
        << cases[i].first << "\n"
        << lines[i];
    EXPECT_TRUE(json::read(lines[i])) << lines[i];
  }
}

TEST(RawJsonRpcSession, ForwardedErrorsBecomeProxyErrors) {
  test_support::TempDir dir;
  test_env::EnvScope socket_dir;
  socket_dir.set("HALVEX_SOCKET_DIR", dir.path().string());
  // The session's family names the socket, not the environment's.
  test_env::EnvScope family;
  family.set("FAMILY_ID", "elsewhere");
  // A socket file with nobody listening: the connection is refused.
  {
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::acceptor acceptor(
        io, boost::asio::local::stream_protocol::endpoint(dir.file("neural-api-fam.sock")));
  }
  const std::string out = session_output(
      "", R"({"jsonrpc":"2.0","method":"capability.call","params":{"capability":"x"},"id":"c"})"
          "\n");
  EXPECT_TRUE(out.starts_with(R"({"error":{"code":-32603,"message":"Neural API proxy error: )"))
      << out;
  EXPECT_NE(out.find(R"("id":"c")"), std::string::npos) << out;
}

TEST(RawJsonRpcSession, ALineBeyondTheLimitIsRefusedAndEndsTheSession) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket server(io);
  boost::asio::local::stream_protocol::socket client(io);
  boost::asio::local::connect_pair(server, client);
  std::string huge(kMaxRawLineBytes + 10, 'x');
  huge.insert(0, "{\"a\":\"");
  std::thread writer([&] {
    boost::system::error_code ec;
    boost::asio::write(client, boost::asio::buffer(huge), ec);
  });
  auto ended =
      test_support::run(io, serve_raw_jsonrpc(core::ipc::IpcStream(std::move(server)), "", "fam"));
  writer.join();
  ASSERT_FALSE(ended);
  std::string out;
  boost::system::error_code ec;
  client.shutdown(boost::asio::socket_base::shutdown_send, ec);
  boost::asio::read(client, boost::asio::dynamic_buffer(out), ec);
  EXPECT_EQ(
      out,
      R"({"error":{"code":-32600,"message":"Request line longer than 1048576 bytes"},"id":null,"jsonrpc":"2.0"})"
      "\n");
}

// A client that stops sending, half-way through a line or between requests, does not hold the
// session: it ends once the client has been silent for the idle limit (shortened here).
TEST(RawJsonRpcSession, ASilentClientIsLetGoAfterTheIdleLimit) {
  for (const std::string& sent : {std::string(R"({"jsonrpc":"2.0","method":"hea)"),
                                  std::string(R"({"jsonrpc":"2.0","method":"health","id":1})"
                                              "\n")}) {
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::socket server(io);
    boost::asio::local::stream_protocol::socket client(io);
    boost::asio::local::connect_pair(server, client);
    boost::asio::write(client, boost::asio::buffer(sent));
    // The client's end stays open: only the limit can end the session.
    auto ended =
        test_support::run(io, serve_raw_jsonrpc(core::ipc::IpcStream(std::move(server)), "", "fam",
                                                std::chrono::milliseconds(200)));
    ASSERT_FALSE(ended) << sent;
    EXPECT_NE(ended.error().message().find("nothing received within 0.2 s"), std::string::npos)
        << ended.error().message();
    std::string out;
    boost::system::error_code ec;
    boost::asio::read(client, boost::asio::dynamic_buffer(out), ec);
    // A whole request was answered before the silence; half a one gets nothing.
    EXPECT_EQ(out.find("\"status\":\"alive\"") != std::string::npos, sent.ends_with("\n")) << out;
  }
}

// Nor does a line that keeps coming a byte at a time, each byte well within the idle limit of the
// one before: the whole line must come within the limit of its first byte.
TEST(RawJsonRpcSession, ALineTrickledPastTheLimitEndsTheSession) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket server(io);
  boost::asio::local::stream_protocol::socket client(io);
  boost::asio::local::connect_pair(server, client);
  std::atomic<bool> ended_serving{false};
  std::thread trickler([&] {
    for (int sent = 0; sent < 200 && !ended_serving; ++sent) {
      boost::system::error_code ec;
      boost::asio::write(client, boost::asio::buffer(sent == 0 ? "{" : "x", 1), ec);
      if (ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto ended = test_support::run(io, serve_raw_jsonrpc(core::ipc::IpcStream(std::move(server)), "",
                                                       "fam", std::chrono::milliseconds(500)));
  ended_serving = true;
  trickler.join();
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error().message().find("request line not received whole within 0.5 s"),
            std::string::npos)
      << ended.error().message();
}

}  // namespace
}  // namespace halvex::api
