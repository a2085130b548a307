#include "servers/neural_api_server/connection/connection.hpp"

#include "base/json/read.hpp"
#include "base/log_targets.hpp"
#include "servers/neural_api_server/connection_harness.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvex::neural_api_server {
namespace {

using test_harness::logged;
using test_harness::parsed;
using test_harness::PeerEnd;
using test_harness::ServerHarness;
using test_harness::unix_task;
using namespace std::chrono_literals;

// A method no route serves, so that any message handler answers it with an error carrying the
// request's id.
std::string line_with_params(int id) {
  return R"({"jsonrpc":"2.0","method":"no_such_method","params":{},"id":)" + std::to_string(id) +
         "}\n";
}

class ConnectionTaskTest : public ::testing::Test {
 protected:
  ConnectionTaskTest() {
    env_.unset("FAMILY_ID");
    env_.unset("HALVEX_FAMILY_ID");
    env_.unset("XDG_RUNTIME_DIR");
    // Whatever the capability routing looks for, it looks for it here.
    env_.set("HALVEX_SOCKET_DIR", harness_.dir().path().string());
  }
  test_env::EnvScope env_;
  test_logs::LogCapture logs_{std::string(base::log_targets::kNeuralApiServerConnection)};
  ServerHarness harness_;
};

TEST(KavrelSignal, FirstByteNamesTheTierAndTheVersionIsKept) {
  struct Case {
    std::string bytes;
    std::optional<KavrelTier> tier;
  };
  const std::vector<Case> cases = {
      {"\xEC\x01", KavrelTier::Clear},   {std::string("\xED\x00{", 3), KavrelTier::Mito},
      {"\xEE\xFF", KavrelTier::Nuclear}, {"\xEB\x01", std::nullopt},
      {"\xEF\x01", std::nullopt},        {"\xEC", std::nullopt},
      {"{\"jsonrpc\"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto signal = parse_kavrel_signal(c.bytes);
    ASSERT_EQ(signal.has_value(), c.tier.has_value()) << c.bytes;
    if (signal) {
      EXPECT_EQ(signal->tier, *c.tier);
      EXPECT_EQ(signal->version, static_cast<std::uint8_t>(c.bytes[1]));
    }
  }
}

TEST(G65Protocols, RecognisedNamesKeepTheClientsOrder) {
  using P = WireProtocol;
  EXPECT_EQ(collect_offered_protocols("tarpc, jsonrpc"), (std::vector<P>{P::Tarpc, P::JsonRpc}));
  EXPECT_EQ(collect_offered_protocols(" JSON-RPC ,json_rpc"),
            (std::vector<P>{P::JsonRpc, P::JsonRpc}));
  EXPECT_EQ(collect_offered_protocols("grpc,,smoke"), std::vector<P>{});
}

TEST_F(ConnectionTaskTest, UnsignalledRequestsSentTogetherAreAnsweredInOrder) {
  auto client = harness_.start(unix_task(false));
  client.send(line_with_params(1) + line_with_params(2));
  EXPECT_EQ(parsed(client.read_line()).at("id"), 1);
  EXPECT_EQ(parsed(client.read_line()).at("id"), 2);
  client.finish_sending();
  EXPECT_TRUE(client.closed_without_data());
  EXPECT_TRUE(harness_.outcome().has_value());
}

TEST_F(ConnectionTaskTest, UnsignalledConnectionUnderEnforcementIsClosedWithoutAByte) {
  auto client = harness_.start(unix_task(true));
  client.send(line_with_params(1));
  EXPECT_TRUE(client.closed_without_data());
  EXPECT_TRUE(harness_.outcome().has_value());
}

TEST_F(ConnectionTaskTest, G65HeaderIsAnsweredWithTheClientsFirstKnownProtocol) {
  struct Case {
    std::string header;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"  PROTOCOLS: JSON-RPC\n", "PROTOCOL: jsonrpc"},
      {"PROTOCOLS: grpc, smoke\n", "PROTOCOL: jsonrpc"},
      {"PROTOCOLS: jsonrpc,tarpc\n", "PROTOCOL: jsonrpc"},
  };
  for (const auto& c : cases) {
    auto client = harness_.start(unix_task(false));
    // Sent together: the request must not depend on how fast the answer travels.
    client.send(c.header + line_with_params(5));
    EXPECT_EQ(client.read_line(), c.answer) << c.header;
    // The connection goes on in JSON-RPC lines.
    EXPECT_EQ(parsed(client.read_line()).at("id"), 5) << c.header;
    client.finish_sending();
    EXPECT_TRUE(harness_.outcome().has_value());
  }
}

TEST_F(ConnectionTaskTest, TarpcChoiceHandsTheConnectionToTheBinaryRpc) {
  auto client = harness_.start(unix_task(false));
  client.send("PROTOCOLS: tarpc, jsonrpc\n");
  EXPECT_EQ(client.read_line(), "PROTOCOL: tarpc");
  client.finish_sending();
  EXPECT_TRUE(client.closed_without_data());
  EXPECT_TRUE(harness_.outcome().has_value());
  EXPECT_TRUE(logged(logs_.lines(), "G65 tarpc connection closed"));
}

TEST_F(ConnectionTaskTest, HeaderLookalikesAreHandledAsTheFirstMessage) {
  for (const std::string line : {"PROTOCOLS:jsonrpc\n", "protocols: jsonrpc\n"}) {
    auto client = harness_.start(unix_task(false));
    client.send(line);
    const auto reply = parsed(client.read_line());
    ASSERT_TRUE(reply.is_object()) << line;
    EXPECT_TRUE(reply.as_object().contains("error")) << line;
    client.finish_sending();
    EXPECT_TRUE(harness_.outcome().has_value());
  }
}

TEST_F(ConnectionTaskTest, ClearSignalWithoutFamilyIdIsServedWithoutHandshake) {
  auto client = harness_.start(unix_task(true));
  client.send(std::string("\xEC\x00", 2) + line_with_params(3) + line_with_params(4));
  EXPECT_EQ(parsed(client.read_line()).at("id"), 3);
  EXPECT_EQ(parsed(client.read_line()).at("id"), 4);
  client.finish_sending();
  EXPECT_TRUE(harness_.outcome().has_value());
}

TEST_F(ConnectionTaskTest, MitoTagThatCannotBeCheckedRefusesTheConnection) {
  // No provider serves the decoding capability here, so the check cannot be made.
  auto client = harness_.start(unix_task(false));
  client.send(std::string("\xED\x01", 2) + std::string(32, '\x5A') + line_with_params(1));
  EXPECT_TRUE(client.closed_without_data());
  EXPECT_TRUE(harness_.outcome().has_value());
  const auto lines = logs_.lines();
  EXPECT_TRUE(logged(lines, "decode_mito_tag capability unavailable"));
  EXPECT_TRUE(logged(lines, "Tier 2 mito-tag validation failed — dropping connection"));
  // The tag authenticates its sender: its value is not logged.
  EXPECT_FALSE(logged(lines, "5a5a5a5a"));
}

TEST_F(ConnectionTaskTest, ShortMitoTagDropsTheConnection) {
  auto client = harness_.start(unix_task(false));
  client.send(std::string("\xEE\x01", 2) + std::string(31, '\x01'));
  client.finish_sending();
  EXPECT_TRUE(client.closed_without_data());
  EXPECT_TRUE(harness_.outcome().has_value());
  const auto lines = logs_.lines();
  EXPECT_TRUE(logged(lines, "Failed to read mito-tag from Tier 2 connection: "));
  EXPECT_TRUE(logged(lines, "Tier 2 mito-tag validation failed — dropping connection"));
}

TEST_F(ConnectionTaskTest, LinePastItsLimitIsRefusedAfterTheLinesBeforeIt) {
  // The limit is checked before the line is buffered whole; a small one shows the same path.
  auto client = harness_.start(
      [](ServerHandle, core::ipc::IpcStream stream) -> boost::asio::awaitable<base::Result<void>> {
        BufferedConnection connection(std::move(stream));
        auto first = co_await connection.read_line(10s, 8);
        if (!first || *first != "short\n") co_return base::ErrorChain::because("short line lost");
        auto second = co_await connection.read_line(10s, 8);
        if (second || second.error().kind != ReadEnd::Kind::TooLong) {
          co_return base::ErrorChain::because("long line accepted");
        }
        co_return base::Result<void>{};
      });
  client.send("short\nmuch longer than eight\n");
  const auto outcome = harness_.outcome();
  EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
}

// One timer watches every read of a connection: a nearer limit after a far one still ends its
// read in time, the connection reads on after a read that timed out, and a limit that passed
// while nothing was read ends no later read.
TEST_F(ConnectionTaskTest, EachReadKeepsItsOwnLimit) {
  auto client = harness_.start(
      [](ServerHandle, core::ipc::IpcStream stream) -> boost::asio::awaitable<base::Result<void>> {
        BufferedConnection connection(std::move(stream));
        auto first = co_await connection.read_line(10s);
        if (!first || *first != "one\n") co_return base::ErrorChain::because("first line lost");
        auto silent = co_await connection.read_line(50ms);
        if (silent || silent.error().kind != ReadEnd::Kind::TimedOut) {
          co_return base::ErrorChain::because("the near limit did not end the read");
        }
        if (auto told = co_await connection.write_all("timed out\n"); !told) co_return told;
        auto second = co_await connection.read_line(10s);
        if (!second || *second != "two\n")
          co_return base::ErrorChain::because("read after time-out");
        co_return base::Result<void>{};
      });
  client.send("one\n");
  EXPECT_EQ(client.read_line(), "timed out");
  client.send("two\n");
  const auto outcome = harness_.outcome();
  EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
}

// The limit of a line is on the client's silence: a long line that keeps coming, each piece
// well within the limit of the one before, is read whole however long all of it takes.
TEST_F(ConnectionTaskTest, ALineThatKeepsComingIsNotSilent) {
  auto client = harness_.start(
      [](ServerHandle, core::ipc::IpcStream stream) -> boost::asio::awaitable<base::Result<void>> {
        BufferedConnection connection(std::move(stream));
        auto line = co_await connection.read_line(2s);
        if (!line) co_return base::ErrorChain::because("the line was cut off");
        if (*line != "abcdef\n") co_return base::ErrorChain::because("the line came wrong");
        co_return base::Result<void>{};
      });
  for (const char piece : std::string_view("abcdef")) {
    client.send(std::string(1, piece));
    std::this_thread::sleep_for(500ms);
  }
  client.send("\n");
  const auto outcome = harness_.outcome();
  EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
}

// The silence limit alone is no bound: a line that keeps coming a byte at a time, each byte well
// within the limit of the one before, is cut off once it has taken far more than the silences a
// line may have (and what its few bytes take at the least rate).
TEST_F(ConnectionTaskTest, ALineTrickledPastItsWholeBoundIsCutOff) {
  auto client = harness_.start(
      [](ServerHandle, core::ipc::IpcStream stream) -> boost::asio::awaitable<base::Result<void>> {
        BufferedConnection connection(std::move(stream));
        auto line = co_await connection.read_line(500ms);
        if (line || line.error().kind != ReadEnd::Kind::TimedOut) {
          co_return base::ErrorChain::because("the trickled line was not cut off");
        }
        co_return base::Result<void>{};
      });
  // Once the read is cut off the connection closes, and the next byte finds it closed.
  bool cut_off = false;
  for (int sent = 0; sent < 400 && !cut_off; ++sent) {
    try {
      client.send("x");
    } catch (const std::runtime_error&) {
      cut_off = true;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cut_off) << "a line sent a byte every 50 ms was read for 20 s";
  const auto outcome = harness_.outcome();
  EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
}

TEST(OversizedLineReply, IsAParseErrorWithoutId) {
  const auto reply = oversized_line_reply();
  EXPECT_EQ(reply.at("error").at("code"), -32700);
  EXPECT_TRUE(reply.at("id").is_null());
  EXPECT_FALSE(reply.at("error").as_object().contains("data"));
}

}  // namespace
}  // namespace halvex::neural_api_server
