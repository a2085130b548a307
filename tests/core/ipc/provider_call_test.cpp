/*
 * Runs whole provider calls against small servers in the same process and checks the reply, the
 * bytes the provider read and the failure reported. A handler scripts each server's behaviour, and
 * a ProviderCall names the endpoint, the request, an optional pool and a deadline. The first tests
 * run client and server on one context and thread. The last one moves the servers to a thread of
 * their own and runs the calls on a runtime loop, so there the request log is written by the
 * provider thread and not read by the test.
 */
#include "core/ipc/provider_call.hpp"

#include "base/asio/event_loops.hpp"
#include "core/ipc/connection_pool.hpp"
#include "core/ipc/line_server.hpp"
#include "support/run_on.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace halvex::core::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::health_request;
using testing::LineServer;
using testing::ServerConnection;
using testing::text_of;

// 36 bytes with the line feed, which belongs to the reply that a call hands back.
const std::string kProviderAnswer = std::string(R"({"jsonrpc":"2.0","result":7,"id":1})") + "\n";

// Answers every request line with kProviderAnswer, keeping what it was sent.
testing::Handler answer_each(std::shared_ptr<std::vector<std::string>> seen) {
  // The coroutine reaches `seen` through the lambda object, not through a copy in its own frame,
  // so the Handler must outlive the connections it serves. The same holds for the captured answer
  // in answer_with.
  return [seen](ServerConnection& connection) -> asio::awaitable<void> {
    // Going round again serves later requests on the same connection, as a pooled call needs; it
    // ends when the client closes.
    while (auto line = co_await connection.read_line()) {
      seen->push_back(*line);
      co_await connection.write(kProviderAnswer);
    }
  };
}

// Reads the request and never answers.
testing::Handler never_answer() {
  return [](ServerConnection& connection) -> asio::awaitable<void> {
    auto line = co_await connection.read_line();
    // Far longer than the 50 ms deadlines used with this handler, so the caller meets silence and
    // its own deadline ends the call.
    asio::steady_timer wait(co_await asio::this_coro::executor, 60s);
    co_await wait.async_wait(asio::use_awaitable);
  };
}

// Answers the first request in three pieces, a pause before each, then closes.
testing::Handler answer_in_pieces() {
  return [](ServerConnection& connection) -> asio::awaitable<void> {
    auto line = co_await connection.read_line();
    // Pieces of 5, 10 and 21 bytes. Only the last holds the line feed, so the first two must not
    // be taken for an answer.
    for (const auto& piece : {kProviderAnswer.substr(0, 5), kProviderAnswer.substr(5, 10),
                              kProviderAnswer.substr(15)}) {
      asio::steady_timer pause(co_await asio::this_coro::executor, 5ms);
      co_await pause.async_wait(asio::use_awaitable);
      co_await connection.write(piece);
    }
  };
}

// Answers each request line with `answer` as one write.
testing::Handler answer_with(std::string answer) {
  return [answer](ServerConnection& connection) -> asio::awaitable<void> {
    while (auto line = co_await connection.read_line()) co_await connection.write(answer);
  };
}

// A whole answer line of `size` bytes, its line feed included.
std::string answer_of_size(std::size_t size) {
  // The head has 34 bytes and the tail 3, so a size of 1000 gives 963 fill bytes. A size below 37
  // would wrap the unsigned subtraction round.
  const std::string head = R"({"jsonrpc":"2.0","id":1,"result":")";
  const std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), 'r') + tail;
}

// Reads the request and closes without answering.
testing::Handler close_unanswered() {
  return [](ServerConnection& connection) -> asio::awaitable<void> {
    // Taking the request first lets the caller finish sending, so the close meets its read of the
    // answer and not its write.
    auto line = co_await connection.read_line();
    connection.close();
  };
}

class ProviderCallTest : public ::testing::Test {
 protected:
  ExchangeResult call(ProviderCall provider_call) {
    auto pending = call_provider(std::move(provider_call));  // g++12 temps
    return testing::run(io_, std::move(pending));
  }

  asio::io_context io_;
  test_support::TempDir dir_;
  // Shared, because the handlers keep their own reference to it.
  std::shared_ptr<std::vector<std::string>> seen_ = std::make_shared<std::vector<std::string>>();
  // Has no line feed: the call adds it, and read_line takes it off again, so the log can be
  // compared with this text directly.
  const std::string request_ = text_of(health_request());
};

TEST_F(ProviderCallTest, SendsOneLineAndHandsBackTheReplyLineAsItCame) {
  // More than a socket takes at once: the rest of the line goes out as the provider reads.
  const std::string large = R"({"jsonrpc":"2.0","method":"health","params":{"pad":")" +
                            std::string(4 << 20, 'a') + R"("},"id":1})";
  struct Case {
    const char* name;
    bool signal;
    // A reference spares copies of the 4 MiB request; the strings referred to outlive the case
    // list.
    const std::string& request;
    // The signal stands directly before the request with no line feed between them, so the
    // provider reads both as one line.
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"plain", false, request_, request_},
      {"signalled", true, request_, std::string(kConnectionSignal) + request_},
      {"large", false, large, large},
      {"large-signalled", true, large, std::string(kConnectionSignal) + large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by all cases, and the check below expects exactly one line.
    seen_->clear();
    auto server =
        LineServer::unix_path(io_, dir_.file(std::string(c.name) + ".sock"), answer_each(seen_));
    auto reply = call({.endpoint = server->endpoint(),
                       .request = c.request,
                       .signal = c.signal,
                       .pool = nullptr});
    ASSERT_TRUE(reply) << reply.error().error.full();
    EXPECT_EQ(*reply, kProviderAnswer);
    ASSERT_EQ(seen_->size(), 1u);
    // EXPECT_EQ would print both strings on a mismatch, over 4 MiB each in the large cases.
    EXPECT_TRUE(seen_->front() == c.sent) << "the provider read other bytes than were sent";
  }
}

TEST_F(ProviderCallTest, APoolCarriesCallsOneAfterAnotherOnOneConnection) {
  auto server = LineServer::unix_path(io_, dir_.file("pooled.sock"), answer_each(seen_));
  const auto pool = ConnectionPool::create();
  for (int i = 0; i < 2; ++i) {
    auto reply = call({.endpoint = server->endpoint(), .request = request_, .pool = pool});
    ASSERT_TRUE(reply) << reply.error().error.full();
    EXPECT_EQ(*reply, kProviderAnswer);
  }
  // One accepted connection for two calls shows that the second reused the first's, and one idle
  // connection shows that it went back to the pool afterwards.
  EXPECT_EQ(server->accepted(), 1u);
  EXPECT_EQ(pool->idle_count(), 1u);
}

TEST_F(ProviderCallTest, FailuresNameTheirStep) {
  const auto pool = ConnectionPool::create();
  auto quiet = LineServer::unix_path(io_, dir_.file("quiet.sock"), never_answer());
  // Nothing listens at this path, so the call fails while connecting and not a byte of the request
  // can have left.
  const types::TransportEndpoint missing(types::UnixSocket{dir_.file("missing.sock")});

  auto refused = call({.endpoint = missing, .request = request_, .signal = false, .pool = nullptr});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, ExchangeFailure::Step::Connect);
  EXPECT_TRUE(refused.error().nothing_sent);

  auto late =
      call({.endpoint = quiet->endpoint(), .request = request_, .pool = pool, .deadline = 50ms});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().step, ExchangeFailure::Step::TimedOut);
  EXPECT_FALSE(late.error().nothing_sent) << "the request may have reached the provider";
  // A late answer on a kept connection would be read as the reply to the next call.
  EXPECT_EQ(pool->idle_count(), 0u) << "an abandoned call's connection is not kept";
}

// On a loop of the runtime a call reads and writes without the loop's queue where it can: the
// same lines go out and come back, whether the answer comes at once, in pieces or not at all.
TEST_F(ProviderCallTest, OnALoopOfTheRuntimeCallsCarryTheSameLines) {
  base::EventLoops loops(1);
  const std::string large = R"({"jsonrpc":"2.0","method":"health","params":{"pad":")" +
                            std::string(4 << 20, 'b') + R"("},"id":1})";
  const auto pool = ConnectionPool::create();
  // The servers are all set up before the provider thread starts, so no setup runs beside
  // io_.run().
  auto answering = LineServer::unix_path(io_, dir_.file("answers.sock"), answer_each(seen_));
  auto in_pieces = LineServer::unix_path(io_, dir_.file("pieces.sock"), answer_in_pieces());
  auto closing = LineServer::unix_path(io_, dir_.file("closes.sock"), close_unanswered());
  auto quiet = LineServer::unix_path(io_, dir_.file("quiet.sock"), never_answer());
  // Answers whose end falls before, on and after the edges of the reads that take them, one far
  // longer than any read, and one with bytes after its line feed, which are not part of it.
  const std::vector<std::string> sized = {
      answer_of_size(999),  answer_of_size(1000), answer_of_size(1001), answer_of_size(2000),
      answer_of_size(2001), answer_of_size(8192), answer_of_size(8193), answer_of_size(300'000)};
  std::vector<std::unique_ptr<LineServer>> sized_servers;
  for (std::size_t i = 0; i < sized.size(); ++i) {
    auto server = LineServer::unix_path(io_, dir_.file("sized" + std::to_string(i) + ".sock"),
                                        answer_with(sized[i]));
    ASSERT_TRUE(server);
    sized_servers.push_back(std::move(server));
  }
  // The stray line arrives in the same write as the answer, so a read may well take in both; the
  // call must cut its reply after the first line feed.
  auto trailing = LineServer::unix_path(io_, dir_.file("trailing.sock"),
                                        answer_with(kProviderAnswer + R"({"stray":1})" + "\n"));
  // The providers run on the test's own context, on a thread of their own.
  auto work = asio::make_work_guard(io_);
  std::thread providers([this] { io_.run(); });
  // Declared after the thread, so it is destroyed before it, also when an ASSERT leaves the test
  // early; destroying a thread that was not joined ends the program. The stop is needed because
  // the work guard and the silent handler's timer would keep run() going. Once joined, the servers
  // declared above are destroyed with no thread using them.
  struct Stop {
    asio::io_context& io;
    std::thread& thread;
    ~Stop() {
      io.stop();
      thread.join();
    }
  } stop{io_, providers};
  struct Case {
    const char* name;
    const LineServer& server;
    const std::string& request;
    bool signal;
    std::shared_ptr<ConnectionPool> pool;
    std::chrono::nanoseconds deadline;
    std::string reply;  // empty: closed unanswered
    bool timed_out;
  };
  // The longest duration there is, about 292 years, so this deadline can't pass during the test.
  const auto none = std::chrono::nanoseconds::max();
  // The order matters for the pool: "pooled" leaves the connection that "pooled again" picks up.
  std::vector<Case> cases = {
      {"plain", *answering, request_, false, nullptr, none, kProviderAnswer, false},
      {"signalled", *answering, request_, true, nullptr, 1h, kProviderAnswer, false},
      {"large", *answering, large, false, nullptr, 1h, kProviderAnswer, false},
      {"pooled", *answering, request_, false, pool, 1h, kProviderAnswer, false},
      {"pooled again", *answering, request_, false, pool, 1h, kProviderAnswer, false},
      {"in pieces", *in_pieces, request_, false, nullptr, 1h, kProviderAnswer, false},
      {"closed unanswered", *closing, request_, false, nullptr, 1h, "", false},
      {"never answered", *quiet, request_, false, nullptr, 50ms, "", true},
      {"bytes after the answer", *trailing, request_, false, nullptr, 1h, kProviderAnswer, false},
  };
  for (std::size_t i = 0; i < sized.size(); ++i) {
    // These share the pool too, but each size has a server of its own, so no connection of another
    // case fits.
    cases.push_back(
        {"sized answer", *sized_servers[i], request_, false, pool, 1h, sized[i], false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " (" + std::to_string(c.reply.size()) + " bytes)");
    ProviderCall provider_call{.endpoint = c.server.endpoint(),
                               .request = c.request,
                               .signal = c.signal,
                               .pool = c.pool,
                               .deadline = c.deadline};
    auto calling = call_provider(std::move(provider_call));  // g++12 temps
    // Blocks the test's thread while the loop carries the call. The 60 s limit is shorter than the
    // one-hour deadlines, so a stuck call shows up here as no result.
    const auto answered = test_support::run_on(loops.at(0).get_executor(), std::move(calling), 60s);
    ASSERT_TRUE(answered) << "the call did not finish";
    const auto& reply = *answered;
    if (c.timed_out) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().step, ExchangeFailure::Step::TimedOut);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().error.full();
    // For "closed unanswered" this compares with an empty string: a close before any answer is a
    // successful, empty reply, unlike a timeout.
    EXPECT_EQ(*reply, c.reply);
  }
  // "plain", "signalled" and "large" bring one connection each, and the two pooled calls share the
  // fourth.
  EXPECT_EQ(answering->accepted(), 4u) << "the second pooled call found the first one's connection";
}

}  // namespace
}  // namespace halvex::core::ipc
