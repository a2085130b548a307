#include "core/ipc/provider_call.hpp"

#include "core/ipc/connection_pool.hpp"
#include "core/ipc/line_server.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace halvex::core::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::health_request;
using testing::LineServer;
using testing::ServerConnection;
using testing::text_of;

const std::string kProviderAnswer = std::string(R"({"jsonrpc":"2.0","result":7,"id":1})") + "\n";

// Answers every request line with kProviderAnswer, keeping what it was sent.
testing::Handler answer_each(std::shared_ptr<std::vector<std::string>> seen) {
  return [seen](ServerConnection& connection) -> asio::awaitable<void> {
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
    asio::steady_timer wait(co_await asio::this_coro::executor, 60s);
    co_await wait.async_wait(asio::use_awaitable);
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
  std::shared_ptr<std::vector<std::string>> seen_ = std::make_shared<std::vector<std::string>>();
  const std::string request_ = text_of(health_request());
};

TEST_F(ProviderCallTest, SendsOneLineAndHandsBackTheReplyLineAsItCame) {
  struct Case {
    const char* name;
    bool signal;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"plain", false, request_},
      {"signalled", true, std::string(kConnectionSignal) + request_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_->clear();
    auto server =
        LineServer::unix_path(io_, dir_.file(std::string(c.name) + ".sock"), answer_each(seen_));
    auto reply = call(
        {.endpoint = server->endpoint(), .request = request_, .signal = c.signal, .pool = nullptr});
    ASSERT_TRUE(reply) << reply.error().error.full();
    EXPECT_EQ(*reply, kProviderAnswer);
    EXPECT_EQ(*seen_, std::vector<std::string>{c.sent});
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
  EXPECT_EQ(server->accepted(), 1u);
  EXPECT_EQ(pool->idle_count(), 1u);
}

TEST_F(ProviderCallTest, FailuresNameTheirStep) {
  const auto pool = ConnectionPool::create();
  auto quiet = LineServer::unix_path(io_, dir_.file("quiet.sock"), never_answer());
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
  EXPECT_EQ(pool->idle_count(), 0u) << "an abandoned call's connection is not kept";
}

}  // namespace
}  // namespace halvex::core::ipc
