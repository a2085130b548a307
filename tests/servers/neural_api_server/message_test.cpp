// Classification and answering of Neural API messages: malformed text, invalid requests,
// notifications and batches. Method names here are chosen outside the method table ("zz_..."
// has no dot), so every request that runs ends as "Method not found" whatever the routes do.

#include "servers/neural_api_server/dispatch/message.hpp"
#include "base/json/read.hpp"
#include "base/log_targets.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "servers/neural_api_server/dispatch/envelope.hpp"
#include "servers/neural_api_server/dispatch/message_classification.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvex::neural_api_server {
namespace {

using core::method_gate::CallerOrigin;

// Fixture that gives each test its own server and runs a message through handle_message to its end
// on the test's thread. Expected replies are built as JSON values and compared whole, so a missing
// or extra member fails a test just as a wrong one does, while the order of members does not
// count.
class MessageTest : public ::testing::Test {
 protected:
  MessageTest() {
    // An auth mode set in the environment of whoever runs the tests must not decide how these
    // requests are answered.
    env_.unset("HALVEX_AUTH_MODE");
    auto router =
        neural_router::NeuralRouter::create("fam", learned_routing::RoutingWeightStore::in_memory(),
                                            learned_routing::RoutingPerceptron());
    server_ =
        NeuralApiServer::create(dir_.path() / "graphs", "fam", dir_.path() / "api.sock", router);
    // Tests start with no security provider socket, whatever creation of the server found;
    // BatchMembersDoNotWaitForEachOther puts one back.
    server_->security_provider_socket.reset();
  }

  // An empty optional means that the message got no reply at all, which is different from a reply
  // holding JSON null. Tests of notifications compare with std::nullopt for that reason.
  std::optional<boost::json::value> handle(std::string text) {
    auto reply =
        test_support::run(io_, handle_message(server_, std::move(text), CallerOrigin::Loopback));
    if (!reply) return std::nullopt;
    return std::move(*reply).document();
  }

  // Passing nullptr as the id gives a JSON null, the id of replies that cannot be tied to one
  // request.
  static boost::json::value error_reply(int code, std::string message, boost::json::value id) {
    return boost::json::object{
        {"error", boost::json::object{{"code", code}, {"message", std::move(message)}}},
        {"id", std::move(id)},
        {"jsonrpc", "2.0"}};
  }
  static boost::json::value not_found(const std::string& method, boost::json::value id) {
    return error_reply(-32601, "Method not found: " + method, std::move(id));
  }

  // Members are destroyed in reverse order, so the server handle is released before the
  // io_context, the directory its paths point into and the environment scope.
  test_env::EnvScope env_;
  test_support::TempDir dir_;
  boost::asio::io_context io_;
  ServerHandle server_;
};

// The id is null even where one could be picked out of the text: two complete requests on one
// line, or one followed by a stray "x", are refused as a whole and neither request is answered.
TEST_F(MessageTest, MalformedTextIsAParseError) {
  const std::vector<std::string> texts = {
      "",
      "   \t ",
      "\n",
      R"({"jsonrpc":"2.0","method":"zz")",
      R"({"jsonrpc":"2.0","method":"zz_a","id":1} {"jsonrpc":"2.0","method":"zz_a","id":2})",
      R"({"jsonrpc":"2.0","method":"zz_a","id":1} x)",
      "nul",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(handle(text), error_reply(-32700, "Parse error", nullptr)) << text;
  }
}

// One bad member spoils its whole batch: the reply is a single error object, not an array, and the
// valid zz_a request beside the bad member is not run either. An empty array is refused in the
// same way.
TEST_F(MessageTest, InvalidRequestsAreAnsweredWithIdNullAndRunNothing) {
  test_logs::LogCapture logs{std::string(base::log_targets::kNeuralApiServerRpc)};
  const std::vector<std::string> texts = {
      "[]",
      R"([{"jsonrpc":"2.0","method":"zz_a","id":1},5])",
      R"([{"jsonrpc":"2.0","method":"zz_a","id":1},{"jsonrpc":"2.0","id":2}])",
      // A request written as the array of its members is not an object, so not a request.
      R"([["2.0","zz_a",null,1]])",
      R"({"jsonrpc":"1.0","method":"zz_a","id":3})",
      R"({"jsonrpc":2.0,"method":"zz_a","id":3})",
      R"({"method":"zz_a","id":3})",
      R"({"jsonrpc":"2.0","method":7,"id":3})",
      R"({"jsonrpc":"2.0","id":3})",
      "5",
      R"("zz_a")",
      "null",
      "true",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(handle(text), error_reply(-32600, "Invalid Request", nullptr)) << text;
  }
  // The mixed batches above each hold a valid zz_a request, so a count of zero shows that members
  // are checked before the first of them is dispatched.
  EXPECT_EQ(logs.count(spdlog::level::debug, "📥 Request:"), 0u);
}

// Ids are compared here as parsed values, so any JSON type must survive, up to
// 18446744073709551615, the largest unsigned 64-bit integer. Exact spelling is the next test's
// concern.
TEST_F(MessageTest, RepliesEchoTheIdAsReceived) {
  const std::vector<std::string> ids = {
      R"("abc")", "7", "-3", "1.5", R"({"k":[1,{"z":null}]})", "[1,2]", "18446744073709551615"};
  for (const auto& id : ids) {
    const auto reply = handle(R"({"jsonrpc":"2.0","method":"zz_echo","id":)" + id + "}");
    EXPECT_EQ(reply, not_found("zz_echo", boost::json::parse(id))) << id;
  }
}

// The id comes back exactly as its request wrote it, from the member a repeated "id" keeps (the
// last), alone or in a batch, and the message is read once: a batch of a thousand decimal ids
// costs one pass over its text.
TEST_F(MessageTest, TheIdIsGivenBackAsWrittenFromOneReadOfTheMessage) {
  // Gives the reply as text, because parsing it would hide a change of spelling such as 2.50
  // becoming 2.5. Members are written in key order, which lets the cases spell out the whole
  // expected line: error, id, jsonrpc.
  const auto reply_text = [&](std::string text) {
    auto reply =
        test_support::run(io_, handle_message(server_, std::move(text), CallerOrigin::Loopback));
    std::string written;
    if (reply) reply->write_sorted(written);
    return written;
  };
  const std::string not_found = R"({"error":{"code":-32601,"message":"Method not found: zz_x"},)";
  struct Case {
    std::string sent;
    std::string reply;
  };
  // The long integers lie one step outside what 64 bits hold: 18446744073709551617 is 2^64 + 1 and
  // -9223372036854775809 is -2^63 - 1. Read as a double, either would lose its last digits. 2.50,
  // 1e2 and -0 are numbers whose spelling would be lost if they were converted and printed again.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":"abc","method":"zz_x","id":1.5})",
       not_found + R"("id":1.5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"zz_x","id":2.50})",
       not_found + R"("id":2.50,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2.50,"method":"zz_x","id":"abc"})",
       not_found + R"("id":"abc","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"zz_x","id":18446744073709551617})",
       not_found + R"("id":18446744073709551617,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"zz_x","id":-9223372036854775809})",
       not_found + R"("id":-9223372036854775809,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":"abc","method":"zz_x","id":1e2},)"
       R"({"jsonrpc":"2.0","method":"zz_x","id":-0}])",
       "[" + not_found + R"("id":1e2,"jsonrpc":"2.0"},)" + not_found +
           R"("id":-0,"jsonrpc":"2.0"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_text(c.sent), c.reply) << c.sent;
    EXPECT_TRUE(json::read(reply_text(c.sent))) << c.sent;
  }

  std::string batch = "[";
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) batch.push_back(',');
    // Doubled braces are literal braces to fmt and the single pair takes i, so the last member, i
    // = 999, has the id 999.5.
    batch += fmt::format(R"({{"jsonrpc":"2.0","method":"zz_x","id":{}.5}})", i);
  }
  batch.push_back(']');
  // The counter only grows and belongs to this thread, so nothing else that reads JSON may come
  // between this line and the check; the difference is then the cost of classify_message alone.
  const std::size_t before = json::bytes_read_on_this_thread();
  const auto classified = classify_message(batch);
  EXPECT_EQ(json::bytes_read_on_this_thread() - before, batch.size()) << "one pass over the text";
  // get_if gives null when the text was classified as something other than a batch, so the check
  // below must stop the test before members is used.
  const auto* members = std::get_if<BatchRequests>(&classified);
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->id_texts.size(), 1000u);
  EXPECT_EQ(members->id_texts[999], "999.5");
  const std::string replies = reply_text(batch);
  // The comma after 999.5 is part of the search, so an id written with further digits would not
  // match.
  EXPECT_NE(replies.find(R"("id":999.5,)"), std::string::npos);
  EXPECT_TRUE(json::read(replies));
}

TEST_F(MessageTest, SurroundingWhiteSpaceAndExtraMembersDoNotMatter) {
  const std::vector<std::string> texts = {
      "  {\"jsonrpc\":\"2.0\",\"method\":\"zz_w\",\"id\":1}\r\n",
      // U+00A0 and U+2003 are white space too.
      "\xc2\xa0{\"jsonrpc\":\"2.0\",\"method\":\"zz_w\",\"id\":1}\xe2\x80\x83",
      R"({"jsonrpc":"2.0","method":"zz_w","id":1,"extra":{"a":1},"params":null})",
  };
  for (const auto& text : texts) EXPECT_EQ(handle(text), not_found("zz_w", 1)) << text;
}

// A null id counts as no id. No reply comes back even though zz_note is an unknown method, which
// would earn a request an error.
TEST_F(MessageTest, NotificationRunsButGetsNoReply) {
  test_logs::LogCapture logs{std::string(base::log_targets::kNeuralApiServerRpc)};
  EXPECT_EQ(handle(R"({"jsonrpc":"2.0","method":"zz_note"})"), std::nullopt);
  EXPECT_EQ(handle(R"({"jsonrpc":"2.0","method":"zz_note","id":null,"params":[1]})"), std::nullopt);
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Received JSON-RPC notification: zz_note"));
  // Both went through the dispatcher.
  EXPECT_EQ(logs.count(spdlog::level::debug, "📥 Request: zz_note (id: null)"), 2u);
}

// Four members go in and two replies come out: zz_skipped has no id and zz_third has a null one.
// Unlike a notification sent alone, one inside a batch is not dispatched.
TEST_F(MessageTest, BatchRepliesInOrderAndSkipsNotifications) {
  test_logs::LogCapture logs{std::string(base::log_targets::kNeuralApiServerRpc)};
  const auto reply = handle(R"([{"jsonrpc":"2.0","method":"zz_first","id":1},)"
                            R"({"jsonrpc":"2.0","method":"zz_skipped"},)"
                            R"({"jsonrpc":"2.0","method":"zz_second","id":"two"},)"
                            R"({"jsonrpc":"2.0","method":"zz_third","id":null}])");
  EXPECT_EQ(reply, boost::json::value(boost::json::array{not_found("zz_first", 1),
                                                         not_found("zz_second", "two")}));
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Processing JSON-RPC batch of 4 requests"));
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Skipping batch notification: zz_skipped"));
  EXPECT_EQ(logs.count(spdlog::level::debug, "📥 Request: zz_skipped"), 0u);
}

TEST_F(MessageTest, BatchMembersDoNotWaitForEachOther) {
  // The first member waits for the security vantle to judge its token; the second has none and
  // reaches the gate at once. Run one after the other, the first would reach the gate first.
  const std::string socket = dir_.file("ferrox.sock");
  auto ferrox = test_support::start_standin(
      "ferrox", socket,
      boost::json::parse(
          R"({"methods":{"auth.verify_ionic":{"result":{"valid":false},"delay_ms":300}}})"));
  server_->security_provider_socket = socket;
  test_logs::LogCapture gate_logs{std::string(base::log_targets::kMethodGate)};

  const auto reply =
      handle(R"([{"jsonrpc":"2.0","method":"zz_slow","params":{"_bearer_token":"t"},"id":1},)"
             R"({"jsonrpc":"2.0","method":"zz_fast","id":2}])");
  // Replies keep the order of the batch although the members reach the gate in the opposite order.
  EXPECT_EQ(reply, boost::json::value(
                       boost::json::array{not_found("zz_slow", 1), not_found("zz_fast", 2)}));

  const auto lines = gate_logs.lines();
  const auto at = [&](std::string_view method) {
    return std::find_if(lines.begin(), lines.end(), [&](const test_logs::LogLine& line) {
      return line.message.find(method) != std::string::npos;
    });
  };
  // Both lines must be found before their positions are compared: a missing zz_slow would give the
  // end iterator, which lies after zz_fast, and the comparison would pass for nothing.
  ASSERT_NE(at("\"zz_slow\""), lines.end());
  ASSERT_NE(at("\"zz_fast\""), lines.end());
  EXPECT_LT(at("\"zz_fast\""), at("\"zz_slow\""));
}

// The answer is no reply at all, not an empty array.
TEST_F(MessageTest, BatchOfOnlyNotificationsRunsNothingAndGetsNoReply) {
  test_logs::LogCapture logs{std::string(base::log_targets::kNeuralApiServerRpc)};
  EXPECT_EQ(handle(R"([{"jsonrpc":"2.0","method":"zz_a"},{"jsonrpc":"2.0","method":"zz_b"}])"),
            std::nullopt);
  EXPECT_EQ(logs.count(spdlog::level::debug, "📥 Request:"), 0u);
}

TEST_F(MessageTest, BatchSizeIsBounded) {
  // Ids run from 0 to members - 1, so a member's id is also its index in the reply array.
  auto batch_of = [](int members) {
    std::string text = "[";
    for (int i = 0; i < members; ++i) {
      if (i > 0) text += ",";
      text += R"({"jsonrpc":"2.0","method":"zz_m","id":)" + std::to_string(i) + "}";
    }
    return text + "]";
  };
  // The largest batch allowed runs every member, more than run at once, replies in order.
  const auto full = handle(batch_of(1000));
  ASSERT_TRUE(full && full->is_array());
  ASSERT_EQ(full->as_array().size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(full->as_array()[i], not_found("zz_m", i));

  // One member over the limit turns the whole batch into a single Invalid Request object with a
  // null id; the first 1000 members get no replies of their own.
  const auto over = handle(batch_of(1001));
  ASSERT_TRUE(over && over->is_object());
  EXPECT_EQ(over->at("error").at("code"), -32600);
  EXPECT_EQ(over->at("id"), nullptr);
}

}  // namespace
}  // namespace halvex::neural_api_server
