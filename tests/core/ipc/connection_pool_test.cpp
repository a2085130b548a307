#include "core/ipc/connection_pool.hpp"

#include "base/json/write.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/line_server.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace halvex::core::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Result;
using testing::health_request;
using testing::LineServer;
using testing::ServerConnection;
using testing::text_of;
using types::JsonRpcRequest;
using types::JsonRpcResponse;
using types::TransportEndpoint;

const std::string kReplyLine =
    std::string(R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})") + "\n";
const std::string kErrorReply =
    std::string(R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"busy"},"id":1})") + "\n";
// In a script: close the connection instead of answering.
const std::string kClose;

// What the provider saw, over all its connections.
struct Seen {
  std::vector<std::string> lines;  // every request line, in arrival order
  std::size_t closed = 0;          // connections the provider closed itself
};

// Serves each connection by the script: the n-th request line is answered with script[n], or
// the connection is closed instead where that is kClose and once the script is done.
testing::Handler scripted(std::shared_ptr<Seen> seen, std::vector<std::string> script) {
  return [seen, script = std::move(script)](ServerConnection& connection) -> asio::awaitable<void> {
    for (const auto& answer : script) {
      auto line = co_await connection.read_line();
      if (!line) co_return;
      seen->lines.push_back(*line);
      if (answer.empty()) break;
      co_await connection.write(answer);
    }
    connection.close();
    ++seen->closed;
  };
}

class ConnectionPoolTest : public ::testing::Test {
 protected:
  ConnectionPoolTest() {
    auto logger = std::make_shared<spdlog::logger>("core::ipc", sink_);
    logger->set_level(spdlog::level::trace);
    logger->set_pattern("%v");
    base::replace_module_logger(logger);
  }
  ~ConnectionPoolTest() override { base::drop_module_logger("core::ipc"); }

  Result<PooledResponse> call(const TransportEndpoint& endpoint, bool kavrel = false) {
    return testing::run(io_, pool_->call(endpoint, text_of(health_request()), kavrel));
  }
  std::unique_ptr<LineServer> provider(std::vector<std::string> script) {
    return LineServer::unix_path(io_, dir_.file("provider.sock"),
                                 scripted(seen_, std::move(script)));
  }
  // What the pool logged, without the line ends of the pattern.
  std::vector<std::string> logged() const {
    auto lines = sink_->last_formatted();
    for (auto& line : lines) line.pop_back();
    return lines;
  }

  asio::io_context io_;
  test_support::TempDir dir_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
  ConnectionPool::Clock::time_point now_ = ConnectionPool::Clock::now();
  std::shared_ptr<ConnectionPool> pool_ = ConnectionPool::create([this] { return now_; });
};

TEST_F(ConnectionPoolTest, CallsOneAfterAnotherShareOneConnection) {
  auto server = provider({kErrorReply, kReplyLine});
  EXPECT_EQ(pool_->idle_count(), 0u);

  auto first = call(server->endpoint());
  ASSERT_TRUE(first) << first.error().full();
  ASSERT_TRUE(first->error) << "an error object is a successful exchange";
  EXPECT_EQ(pool_->idle_count(), 1u);

  auto second = call(server->endpoint());
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_TRUE(second->result);

  EXPECT_EQ(server->accepted(), 1u);
  EXPECT_EQ(seen_->lines,
            (std::vector<std::string>{text_of(health_request()), text_of(health_request())}));
  EXPECT_EQ(pool_->idle_count(), 1u);
}

TEST_F(ConnectionPoolTest, ADroppedIdleConnectionIsReplacedWithoutASecondDelivery) {
  auto server = provider({kReplyLine});  // answers once, then drops the connection
  ASSERT_TRUE(call(server->endpoint()));
  testing::run_until(io_, [&] { return seen_->closed == 1; });

  auto second = call(server->endpoint());
  ASSERT_TRUE(second) << second.error().full();

  EXPECT_EQ(server->accepted(), 2u);
  EXPECT_EQ(seen_->lines.size(), 2u) << "each request arrived exactly once";
  const auto stale =
      "Pooled connection stale for unix://" + dir_.file("provider.sock") + ", reconnecting";
  EXPECT_EQ(logged(), std::vector<std::string>{stale});
}

TEST_F(ConnectionPoolTest, AFailureAfterTheRequestWasSentIsNotResent) {
  auto server = provider({kReplyLine, kClose});  // takes the second request, then closes
  ASSERT_TRUE(call(server->endpoint()));

  auto second = call(server->endpoint());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().full(), "Connection closed by peer");
  EXPECT_EQ(server->accepted(), 1u) << "no fresh connection carried the request again";
  EXPECT_EQ(seen_->lines.size(), 2u);
  EXPECT_EQ(pool_->idle_count(), 0u) << "a failed connection is not reused";
}

// A provider that closes an idle connection whose end never reached us (a network that dropped
// it, or a close racing the request): the request arrives at a closed socket and is reset
// unread. The provider never saw it, so it goes once more on a fresh connection.
TEST_F(ConnectionPoolTest, ARequestResetUnreadOnAnIdleConnectionGoesOnAFreshOne) {
  auto seen = seen_;
  int connections = 0;
  auto server = LineServer::unix_path(
      io_, dir_.file("provider.sock"),
      [seen, &connections](ServerConnection& connection) -> asio::awaitable<void> {
        if (++connections > 1) {
          const testing::Handler answer_once = scripted(seen, {kReplyLine});
          co_await answer_once(connection);
          co_return;
        }
        auto line = co_await connection.read_line();
        if (!line) co_return;
        seen->lines.push_back(*line);
        co_await connection.write(kReplyLine);
        // Closed with the next request unread: the client's read is reset.
        co_await connection.wait_readable();
        connection.close();
      });
  ASSERT_TRUE(call(server->endpoint()));

  auto second = call(server->endpoint());
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_TRUE(second->result);
  EXPECT_EQ(server->accepted(), 2u);
  EXPECT_EQ(seen_->lines.size(), 2u) << "each request was read exactly once";
}

TEST_F(ConnectionPoolTest, AConnectionIdleForItsWholeLifetimeIsReplacedQuietly) {
  auto server = provider({kReplyLine, kReplyLine});
  ASSERT_TRUE(call(server->endpoint()));
  now_ += ConnectionPool::kIdleLifetime;

  ASSERT_TRUE(call(server->endpoint()));
  EXPECT_EQ(server->accepted(), 2u);
  EXPECT_EQ(pool_->idle_count(), 1u);
  EXPECT_TRUE(logged().empty()) << "expiry is not staleness";
}

TEST_F(ConnectionPoolTest, KavrelAndPlainConnectionsAreKeptApart) {
  auto server = provider({kReplyLine, kReplyLine});
  ASSERT_TRUE(call(server->endpoint(), false));
  ASSERT_TRUE(call(server->endpoint(), true));
  ASSERT_TRUE(call(server->endpoint(), true));

  EXPECT_EQ(server->accepted(), 2u);
  const auto request = text_of(health_request());
  // The signal opens the kavrel connection once; its later requests go without it.
  EXPECT_EQ(seen_->lines, (std::vector<std::string>{request, "\xEC\x01" + request, request}));
  EXPECT_EQ(pool_->idle_count(), 2u);
}

TEST_F(ConnectionPoolTest, AtMostFourIdleConnectionsAreKeptPerEndpoint) {
  // Every connection is held until five are open, so the five calls cannot share.
  std::size_t connections = 0;
  auto server = LineServer::unix_path(
      io_, dir_.file("provider.sock"),
      [&connections](ServerConnection& connection) -> asio::awaitable<void> {
        ++connections;
        while (co_await connection.read_line()) {
          co_await testing::until([&connections] { return connections >= 5; });
          co_await connection.write(kReplyLine);
        }
      });

  std::size_t succeeded = 0;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io_, pool_->call(server->endpoint(), text_of(health_request()), false),
                   [&succeeded](std::exception_ptr, Result<PooledResponse> response) {
                     if (response) ++succeeded;
                   });
  }
  testing::run_until(io_, [&] { return succeeded == 5; });
  EXPECT_EQ(server->accepted(), 5u);
  EXPECT_EQ(pool_->idle_count(), ConnectionPool::kMaxIdlePerKey);
}

TEST_F(ConnectionPoolTest, APoolFollowingTheLoadKeepsAConnectionForEveryCallInFlight) {
  // Each request is held until the whole wave it belongs to has arrived, so a wave's calls are
  // all in flight at once.
  constexpr std::size_t kWave = ConnectionPool::kMaxIdlePerKey + 2;
  std::size_t requests = 0;
  auto server = LineServer::unix_path(
      io_, dir_.file("provider.sock"),
      [&requests](ServerConnection& connection) -> asio::awaitable<void> {
        while (co_await connection.read_line()) {
          const std::size_t wave_end = (requests / kWave + 1) * kWave;
          ++requests;
          co_await testing::until([&requests, wave_end] { return requests >= wave_end; });
          co_await connection.write(kReplyLine);
        }
      });

  auto pool =
      ConnectionPool::create([this] { return now_; }, ConnectionPool::IdleLimit::FollowsLoad);
  std::size_t succeeded = 0;
  for (std::size_t wave = 1; wave <= 2; ++wave) {
    SCOPED_TRACE(wave);
    for (std::size_t i = 0; i < kWave; ++i) {
      asio::co_spawn(io_, pool->call(server->endpoint(), text_of(health_request()), false),
                     [&succeeded](std::exception_ptr, Result<PooledResponse> response) {
                       if (response) ++succeeded;
                     });
    }
    testing::run_until(io_, [&] { return succeeded == wave * kWave; });
    EXPECT_EQ(pool->idle_count(), kWave);
    EXPECT_EQ(server->accepted(), kWave) << "the second wave found every connection idle";
  }
}

TEST_F(ConnectionPoolTest, FailuresOnAFreshConnectionAreTheCallersOwn) {
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // the beginning of the error's full text
  };
  const Case cases[] = {
      {"closed without answering", kClose, "Connection closed by peer"},
      {"not a response", "hello\n", "Failed to parse response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_->lines.clear();
    auto server = provider({c.answer});
    auto response = call(server->endpoint());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().full().substr(0, c.error.size()), c.error);
    EXPECT_EQ(seen_->lines.size(), 1u);
    EXPECT_EQ(pool_->idle_count(), 0u);
    server.reset();
    std::filesystem::remove(dir_.file("provider.sock"));
  }
}

TEST_F(ConnectionPoolTest, EveryAnswerIsTheResponseTheReaderMakesOfIt) {
  // The compact answers keep their result as text; the others are read whole. Either way the
  // call gives what reading the line gives.
  struct Case {
    std::string line;
    bool as_text;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"b":[1,{"d":2,"c":3}],"a":"\n"}})", true},
      {R"({"result":"x","id":"abc","jsonrpc":"2.0"})", true},
      {R"( {"jsonrpc":"2.0","id":1,"result":[]} )", true},
      {R"({"jsonrpc": "2.0", "id": 1, "result": {"a": 1}})", false},
      {R"({"jsonrpc":"2.0","id":1,"result":{"a":1.5}})", false},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", false},
      {R"({"jsonrpc":"2.0","id":1,"result":{"a":1,"a":2}})", false},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":-1,"message":"m"}})", false},
      {R"({"jsonrpc":"2.0","id":1})", false},
  };
  // An answer of very many members, each name compared with the others before it if they were
  // checked one by one, is read whole at once.
  std::string many = R"({"jsonrpc":"2.0","id":1,"result":{"ok":true})";
  for (int i = 0; i < 50'000; ++i) many += ",\"m" + std::to_string(i) + "\":0";
  many += "}";
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({many, false});
  for (const auto& c : all) {
    SCOPED_TRACE(c.line.substr(0, 80));
    auto server = provider({c.line + "\n"});
    auto response = call(server->endpoint());
    ASSERT_TRUE(response) << response.error().full();
    const auto read = JsonRpcResponse::deserialize_str(base::trim_unicode_white_space(c.line));
    ASSERT_TRUE(read);
    ASSERT_EQ(response->result.has_value(), read->result.has_value());
    if (read->result) {
      EXPECT_EQ(response->result->is_text(), c.as_text);
      std::string relayed;
      response->result->write_sorted(relayed);
      EXPECT_EQ(relayed, json::to_sorted_text(*read->result));
    }
    EXPECT_EQ(response->error, read->error);
    server.reset();
    pool_->close_idle();
    std::filesystem::remove(dir_.file("provider.sock"));
  }

  // A version other than "2.0" fails as before, whichever way the line is read.
  for (const std::string line :
       {R"({"jsonrpc":"1.0","id":1,"result":1})", R"({"jsonrpc": "1.0", "id": 1, "result": 1})"}) {
    SCOPED_TRACE(line);
    auto server = provider({line + "\n"});
    auto response = call(server->endpoint());
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().full().find(R"(expected JSON-RPC version "2.0", got "1.0")"),
              std::string::npos)
        << response.error().full();
    server.reset();
    std::filesystem::remove(dir_.file("provider.sock"));
  }
}

// Paths of one listener under names of their own, each a key of the pool.
std::vector<TransportEndpoint> links_to(const std::string& socket, const test_support::TempDir& dir,
                                        std::size_t count) {
  std::vector<TransportEndpoint> links;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string link = dir.file("link-" + std::to_string(i) + ".sock");
    std::filesystem::create_symlink(socket, link);
    links.emplace_back(types::UnixSocket{link});
  }
  return links;
}

// Endpoints that are never called again lose their idle connections to the sweep once these have
// been idle for the lifetime, whichever endpoint they belong to.
TEST_F(ConnectionPoolTest, TheSweepClosesConnectionsIdleForTheirLifetimeOnEveryEndpoint) {
  auto server = provider({kReplyLine, kReplyLine});
  const auto links = links_to(dir_.file("provider.sock"), dir_, 3);
  for (const auto& link : links) ASSERT_TRUE(call(link));
  now_ += std::chrono::seconds(1);
  ASSERT_TRUE(call(links[0], true));
  EXPECT_EQ(pool_->idle_count(), 4u);

  now_ += ConnectionPool::kIdleLifetime - std::chrono::seconds(1);
  EXPECT_EQ(pool_->close_expired(), 3u);
  EXPECT_EQ(pool_->idle_count(), 1u) << "the kavrel connection is a second younger";
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(pool_->close_expired(), 1u);
  EXPECT_EQ(pool_->idle_count(), 0u);
  EXPECT_EQ(pool_->close_expired(), 0u);

  // The endpoints are served as before, on fresh connections.
  ASSERT_TRUE(call(links[1]));
  EXPECT_EQ(server->accepted(), 5u);
  EXPECT_EQ(pool_->idle_count(), 1u);
}

// A loop's idle connections over all its endpoints stay within the pool's bound: a connection put
// back past it closes (or, when its endpoint has idle ones, the oldest of those does), and every
// call is answered as before.
TEST_F(ConnectionPoolTest, ALoopKeepsAtMostTheBoundOfIdleConnectionsOverAllEndpoints) {
  auto server = provider({kReplyLine, kReplyLine, kReplyLine});
  const auto links = links_to(dir_.file("provider.sock"), dir_, 5);
  auto pool =
      ConnectionPool::create([this] { return now_; }, ConnectionPool::IdleLimit::FollowsLoad, 3);
  const auto call_on = [&](const TransportEndpoint& endpoint) {
    return testing::run(io_, pool->call(endpoint, text_of(health_request()), false));
  };
  for (const auto& link : links) ASSERT_TRUE(call_on(link));
  EXPECT_EQ(pool->idle_count(), 3u);
  EXPECT_EQ(server->accepted(), 5u);

  // The first three kept theirs; the last two connect afresh and keep nothing.
  for (const auto& link : links) ASSERT_TRUE(call_on(link));
  EXPECT_EQ(server->accepted(), 7u);
  EXPECT_EQ(pool->idle_count(), 3u);
  EXPECT_EQ(ConnectionPool::kMaxIdlePerLoop, 1'024u);
}

TEST_F(ConnectionPoolTest, AFailedConnectNamesTheEndpointAndTheCause) {
  const auto path = dir_.file("absent.sock");
  auto response = call(types::UnixSocket{path});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().full(),
            "Failed to connect to unix://" + path + ": " + std::strerror(ENOENT));
}

}  // namespace
}  // namespace halvex::core::ipc
