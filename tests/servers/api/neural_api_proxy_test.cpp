// The API socket's relay to the Neural API at its bounds: an answer its client cannot take is
// told as that, with why, and a relayed reply keeps the bound every halvex server keeps.

#include "servers/api/raw_jsonrpc.hpp"

#include "base/json/write.hpp"
#include "scripted_provider.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <string>

namespace halvex::api {
namespace {

namespace bj = boost::json;
using testing::reply_result;
using testing::ScriptedProvider;

// A Neural API of the family "fam" in a directory of the test's own, spoken to in plain lines.
class NeuralApiProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"FAMILY_ID", "HALVEX_FAMILY_ID", "NODE_FAMILY_ID",
                             "HALVEX_REPLY_BOUND_BYTES", "NEURAL_API_SOCKET"}) {
      env_.unset(name);
    }
    env_.set("HALVEX_ZRQN_ENFORCE", "0");
    env_.set("HALVEX_SOCKET_DIR", dir_.path().string());
  }

  // A Neural API whose every answer is `result`.
  ScriptedProvider neural_api(bj::value result) {
    return ScriptedProvider(
        io_, dir_.file("neural-api-fam.sock"),
        [result](const std::string&, const bj::value&) { return reply_result(result); });
  }

  test_env::EnvScope env_;
  test_support::TempDir dir_;
  boost::asio::io_context io_;
};

TEST_F(NeuralApiProxy, AnAnswerTooLongToReadIsToldAsThatWithTheBound) {
  auto provider = neural_api(bj::value(std::string(1000, 'x')));
  const bj::value reply =
      test_support::run(io_, proxy_to_neural_api("fam", "capability.call", bj::object{}, "c", 256));
  EXPECT_EQ(reply, bj::parse(R"({"error":{"code":-32603,"message":"Neural API proxy error: )"
                             R"(JSON-RPC request sent, but its response could not be read: )"
                             R"(response line longer than 256 bytes"},"id":"c","jsonrpc":"2.0"})"));
  EXPECT_EQ(provider.methods(), std::vector<std::string>{"capability.call"});
}

// The relayed result under the caller's id may come to more than the Neural API's own reply: the
// session answers with the error that gives the size and the bound, under the caller's id.
TEST_F(NeuralApiProxy, ARelayedReplyPastTheBoundIsAnsweredWithItsSize) {
  env_.set("HALVEX_REPLY_BOUND_BYTES", "16384");
  const std::string result(16000, 'y');
  const std::string id(500, 'i');
  auto provider = neural_api(bj::value(result));

  boost::asio::local::stream_protocol::socket server(io_);
  boost::asio::local::stream_protocol::socket client(io_);
  boost::asio::local::connect_pair(server, client);
  const std::string request =
      json::to_sorted_text({{"jsonrpc", "2.0"}, {"method", "capability.call"}, {"id", id}});
  boost::asio::write(client, boost::asio::buffer(request + "\n"));
  client.shutdown(boost::asio::socket_base::shutdown_send);
  const auto ended =
      test_support::run(io_, serve_raw_jsonrpc(core::ipc::IpcStream(std::move(server)), "", "fam"));
  EXPECT_TRUE(ended) << (ended ? "" : ended.error().message());
  std::string out;
  boost::system::error_code ignored;
  boost::asio::read(client, boost::asio::dynamic_buffer(out), ignored);

  const std::size_t size =
      json::to_sorted_text(jsonrpc_result_reply(bj::value(id), bj::value(result))).size();
  ASSERT_GT(size, 16384u);
  EXPECT_EQ(out,
            json::to_sorted_text(jsonrpc_error_reply(bj::value(id), -32603,
                                                     "Reply too large: " + std::to_string(size) +
                                                         " bytes, past the bound of 16384 bytes")) +
                "\n");
}

}  // namespace
}  // namespace halvex::api
