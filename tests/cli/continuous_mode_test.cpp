/*
 * Runs SocketNodeExecutor against a one-shot Unix socket server in a temporary directory.
 * call_node listens first, then drives the server coroutine and the calling coroutine together on
 * one io_context, and returns the executor's result beside the raw request bytes. The tests use
 * that pair to fix how a reply becomes a value or an error, and how a node's fields choose the
 * socket file, method and params. The last test has no server, so the connect error shows.
 */
#include "cli/modes/continuous.hpp"

#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvex::cli {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using Local = asio::local::stream_protocol;

// A vantle that takes one connection, reads the request to the end of the stream (so a caller
// that never half-closes hangs here), then writes `reply` and closes.
asio::awaitable<void> answer_once(Local::acceptor& acceptor, std::string reply,
                                  std::string& request) {
  Local::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
  std::string received;
  auto into = asio::dynamic_buffer(received);
  // The read normally ends with end of file, which asio reports as an error. as_tuple hands it
  // back as a value; thrown, it would skip the reply below.
  auto [error, n] = co_await asio::async_read(peer, into, asio::as_tuple(asio::use_awaitable));
  (void)error;
  (void)n;
  request = received;
  co_await asio::async_write(peer, asio::buffer(reply), asio::use_awaitable);
}

graph_documents::DeploymentGraphNode sensor_node() {
  graph_documents::DeploymentGraphNode node;
  node.id = "s";
  node.name = "s";
  node.capability = "sensor.read";
  node.config.vantle = "sens";
  return node;
}

struct CallOutcome {
  base::Result<bj::value> result;
  std::string request;
};

// socket_name must match the file the executor derives from the node, as vantle "sens" gives
// sens.sock. Otherwise the connect fails and the accept is left waiting.
CallOutcome call_node(const test_support::TempDir& dir, graph_documents::DeploymentGraphNode node,
                      std::optional<bj::value> input, std::string reply,
                      const std::string& socket_name) {
  asio::io_context io;
  Local::acceptor acceptor(io, Local::endpoint((dir.path() / (socket_name + ".sock")).string()));
  std::string request;
  std::optional<base::Result<bj::value>> result;
  SocketNodeExecutor nodes(dir.path().string());
  auto client = [&]() -> asio::awaitable<void> {
    auto call = nodes.execute_node(node.id, node, input);
    result.emplace(co_await std::move(call));
  };
  auto serve = answer_once(acceptor, std::move(reply), request);
  // A coroutine lambda reaches its captures through the closure object, so client has to stay a
  // named local that outlives the run.
  auto calling = client();
  test_support::run_both_to_end(io, std::move(serve), std::move(calling));
  return {std::move(*result), request};
}

TEST(SocketNodeExecutor, ReadsTheReplyLine) {
  const test_support::TempDir dir;
  struct Case {
    std::string reply;
    std::string expected;  // the result as JSON text, or the error's message
  };
  // Only the first line is parsed: "more" is ignored, and a result wins over an error beside it. A
  // null result is still a success, and the end of the stream can stand in for the newline.
  const Case cases[] = {
      {"{\"jsonrpc\":\"2.0\",\"result\":5,\"id\":1}\n", "5"},
      {"{\"result\":{\"v\":1},\"error\":{\"code\":1}}\nmore\n", "{\"v\":1}"},
      {"{\"result\":null}", "null"},
      {"{\"error\":{\"code\":-32601,\"message\":\"no\"}}\n",
       "RPC error from sensor.read: {\"code\":-32601,\"message\":\"no\"}"},
      {"{\"id\":1}\n", "Malformed response from sensor.read"},
      {"[1]\n", "Malformed response from sensor.read"},
      {"", "Parse JSON-RPC response"},
      {"{\"result\":\n", "Parse JSON-RPC response"},
  };
  for (const Case& c : cases) {
    auto outcome = call_node(dir, sensor_node(), std::nullopt, c.reply, "sens");
    const std::string got =
        outcome.result ? bj::serialize(*outcome.result) : outcome.result.error().message();
    EXPECT_EQ(got, c.expected) << c.reply;
    // The socket file outlives its acceptor, and the next case could not bind a path that already
    // exists.
    std::filesystem::remove(dir.path() / "sens.sock");
  }
}

TEST(SocketNodeExecutor, SendsOneRequestLineShapedByTheNode) {
  const test_support::TempDir dir;
  graph_documents::DeploymentGraphNode bare;
  bare.id = "b";
  bare.name = "b";
  graph_documents::DeploymentGraphNode with_params = sensor_node();
  with_params.params.emplace("gain", graph_documents::ParamValue{std::int64_t{2}});
  // The call's input takes this key over: with input 7 the request carries 7, not "replaced",
  // while "gain" passes through unchanged.
  with_params.params.emplace("_feedback", graph_documents::ParamValue{std::string("replaced")});
  struct Case {
    graph_documents::DeploymentGraphNode node;
    std::optional<bj::value> input;
    std::string socket;
    std::string method;
    std::string params;
  };
  // The bare node has neither vantle nor capability, so it falls back to unknown.sock and
  // health.check. Without input no "_feedback" key is sent at all.
  const Case cases[] = {
      {bare, std::nullopt, "unknown", "health.check", "{}"},
      {sensor_node(), bj::parse(R"({"v":1})"), "sens", "sensor.read", R"({"_feedback":{"v":1}})"},
      {with_params, bj::value(7), "sens", "sensor.read", R"({"_feedback":7,"gain":2})"},
  };
  for (const Case& c : cases) {
    auto outcome = call_node(dir, c.node, c.input, "{\"result\":true}\n", c.socket);
    ASSERT_TRUE(outcome.result) << outcome.result.error().message();
    ASSERT_TRUE(outcome.request.ends_with("\n")) << outcome.request;
    // The first newline must also be the last byte. The assertion above rules out an empty
    // request, for which size() - 1 would wrap around.
    EXPECT_EQ(outcome.request.find('\n'), outcome.request.size() - 1) << outcome.request;
    const bj::value request = bj::parse(outcome.request);
    EXPECT_EQ(request.at("jsonrpc"), "2.0");
    EXPECT_EQ(request.at("method"), bj::value(c.method));
    EXPECT_EQ(request.at("params"), bj::parse(c.params)) << c.method;
    EXPECT_TRUE(request.at("id").is_number());
    std::filesystem::remove(dir.path() / (c.socket + ".sock"));
  }
}

TEST(SocketNodeExecutor, NamesTheSocketItCannotReach) {
  const test_support::TempDir dir;
  asio::io_context io;
  SocketNodeExecutor nodes(dir.path().string());
  auto result = test_support::run(io, nodes.execute_node("s", sensor_node(), std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Connect to " + (dir.path() / "sens.sock").string());
}

}  // namespace
}  // namespace halvex::cli
