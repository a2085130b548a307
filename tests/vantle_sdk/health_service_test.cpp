#include "vantle_sdk/health_service.hpp"

#include "vantle_sdk/tarpc_client.hpp"
#include "wire_bytes.hpp"

#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

namespace halvex::vantle_sdk {
namespace {

namespace asio = boost::asio;
using testing::hex_bytes;
using testing::to_hex;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A request frame: Request, deadline (seconds given, 0 ns), no trace, not sampled, id, call
// bytes.
std::string request_frame(std::uint64_t seconds, std::uint8_t id, std::string_view call) {
  std::string message = hex_bytes("00") + static_cast<char>(seconds) +
                        hex_bytes("00 00000000000000000000000000000000 00 01") +
                        static_cast<char>(id) + hex_bytes(call);
  std::string frame = hex_bytes("000000") + static_cast<char>(message.size());
  return frame + message;
}

// The messages of a run of frames, each without its length.
std::vector<std::string> messages_of(std::string_view frames) {
  std::vector<std::string> out;
  while (frames.size() >= 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(frames.data());
    const std::size_t n = (std::size_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    if (frames.size() < 4 + n) break;
    out.emplace_back(frames.substr(4, n));
    frames.remove_prefix(4 + n);
  }
  EXPECT_TRUE(frames.empty()) << "a partial frame";
  return out;
}

// The state of a service whose uptime reads 0: the clock shows a time before its start.
ConnectionContext fresh_context() { return {"halvex", Clock::now() + 1h}; }

class HealthServiceLoop : public ::testing::Test {
 protected:
  // Sends `bytes`, closes our write side, serves the connection to its end and returns
  // everything the service wrote.
  std::string exchange(std::string_view bytes) {
    asio::local::stream_protocol::socket ours(io_), theirs(io_);
    asio::local::connect_pair(ours, theirs);
    asio::write(ours, asio::buffer(bytes));
    ours.shutdown(asio::socket_base::shutdown_send);
    test_support::run(io_, [&]() -> asio::awaitable<bool> {
      co_await serve_tarpc_connection(core::ipc::IpcStream(std::move(theirs)), fresh_context());
      co_return true;
    }());
    std::string written;
    boost::system::error_code ec;
    asio::read(ours, asio::dynamic_buffer(written), ec);
    EXPECT_EQ(ec, asio::error::eof);
    return written;
  }

  asio::io_context io_;
};

TEST_F(HealthServiceLoop, AnswersAHealthCheckEvenAfterThePeerStoppedWriting) {
  const std::string request = request_frame(10, 0, "00");
  ASSERT_EQ(to_hex(request),
            "00 00 00 17 00 0A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00");
  EXPECT_EQ(exchange(request),
            hex_bytes("00 00 00 15 00 00 00 01 01 0E") + "halvex healthy" + hex_bytes("00"));
}

TEST_F(HealthServiceLoop, AnswersEachWellFormedRequestInOrder) {
  const auto replies =
      messages_of(exchange(request_frame(10, 1, "02") + request_frame(10, 2, "01")));
  ASSERT_EQ(replies.size(), 2U);
  auto version = decode_response<HealthRpc>(replies[0]);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->request_id, 1U);
  EXPECT_EQ(
      std::get<0>(version->outcome),
      HealthRpc::Reply(VersionReply{"4.57.0", std::nullopt, std::nullopt, {"jsonrpc", "tarpc"}}));
  auto metrics = decode_response<HealthRpc>(replies[1]);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->request_id, 2U);
  EXPECT_EQ(std::get<0>(metrics->outcome),
            HealthRpc::Reply(HealthMetricsReply{true, 0.0F, 0, 0, 0, 0, 0}));
}

TEST_F(HealthServiceLoop, DropsCancelledAndExpiredRequestsAndEndsOnMalformedFrames) {
  const std::string health_check_id_7 =
      hex_bytes("00 00 00 15 07 00 00 01 01 0E") + "halvex healthy" + hex_bytes("00");
  const std::string cancel_id_5 =
      hex_bytes("00 00 00 14 01 00000000000000000000000000000000 00 01 05");
  const struct {
    const char* what;
    std::string sent;
    std::string answered;
  } cases[] = {
      {"a cancel for an id not in progress changes nothing",
       cancel_id_5 + request_frame(10, 7, "00"), health_check_id_7},
      {"a request whose deadline has passed gets no reply",
       request_frame(0, 6, "00") + request_frame(10, 7, "00"), health_check_id_7},
      {"a discovery protocols call ends the connection",
       request_frame(10, 6, "04") + request_frame(10, 7, "00"), ""},
      {"a discover call's text is left over", request_frame(10, 6, "00 01 61"), ""},
      {"a frame over 8 MiB ends the connection before its body", hex_bytes("00 80 00 01 00"), ""},
      {"a stream that ends inside a frame", request_frame(10, 7, "00").substr(0, 10), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(exchange(c.sent)), to_hex(c.answered)) << c.what;
  }
}

// A peer that asked once and then goes quiet, or stops part-way through its next frame, holds
// the connection no longer than the frame limit (shortened here): the service ends by itself,
// the first request answered.
TEST_F(HealthServiceLoop, APeerThatStopsBeforeOrInsideALaterFrameIsLetGo) {
  for (const std::string& after : {std::string(), request_frame(10, 8, "00").substr(0, 10)}) {
    asio::local::stream_protocol::socket ours(io_), theirs(io_);
    asio::local::connect_pair(ours, theirs);
    asio::write(ours, asio::buffer(request_frame(10, 7, "00") + after));
    host::ClientWaitLimits limits;
    limits.tarpc_frame = 300ms;
    // Our end stays open: only the limit can end the service.
    const bool ended = test_support::run(io_, [&]() -> asio::awaitable<bool> {
      auto serving = serve_tarpc_connection(core::ipc::IpcStream(std::move(theirs)),
                                            fresh_context(), {}, limits);
      co_return co_await base::with_deadline(std::move(serving), 20s);
    }());
    EXPECT_TRUE(ended) << to_hex(after);
    std::string written;
    boost::system::error_code ec;
    asio::read(ours, asio::dynamic_buffer(written), ec);
    EXPECT_EQ(messages_of(written).size(), 1U) << to_hex(after);
  }
}

TEST(HealthServiceReplies, UptimeCountsWholeSecondsFromTheStart) {
  const auto started = Clock::now();
  const ConnectionContext context{"halvex", started};
  const auto reply = health_reply(HealthCheckCall{}, context, started + 5900ms);
  EXPECT_EQ(encode_response<HealthRpc>({0, reply}),
            hex_bytes("00 00 00 01 01 0E") + "halvex healthy" + hex_bytes("05"));
  EXPECT_EQ(std::get<HealthCheckReply>(health_reply(HealthCheckCall{}, context, started - 1s))
                .uptime_secs,
            0U);
}

TEST(HealthServiceSidecar, ServesTheHealthClientOnItsListener) {
  test_support::TempDir dir;
  const std::string path = tarpc_socket_path(dir.file("halvex.sock"));
  ASSERT_EQ(path, dir.file("halvex.tarpc.sock"));
  asio::io_context io;
  test_support::run(io, [&]() -> asio::awaitable<bool> {
    std::filesystem::path where = path;
    auto listener = co_await core::ipc::IpcListener::bind(std::move(where));
    EXPECT_TRUE(listener);
    if (!listener) co_return false;
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, serve_tarpc_listener(std::move(*listener), ConnectionContext::make()),
                   asio::detached);
    // A sidecar of this very process is no vantle: only a client of its own server reaches it.
    const auto deadline = Clock::now() + 30s;
    auto refused = co_await connect_health_client(path, deadline);
    EXPECT_FALSE(refused);
    types::TransportEndpoint own =  // g++12 temps
        types::own_server(types::TransportEndpoint(types::UnixSocket{path}));
    auto client = co_await connect_health_client(std::move(own), deadline);
    EXPECT_TRUE(client) << client.error().full();
    if (!client) co_return false;
    auto check = co_await client->health_check(deadline);
    EXPECT_TRUE(check && check->healthy && check->message == "halvex healthy");
    auto version = co_await client->version(deadline);
    EXPECT_TRUE(version && version->version == "4.57.0");
    auto metrics = co_await client->health_metrics(deadline);
    EXPECT_TRUE(metrics && metrics->healthy && metrics->total_requests == 0);
    co_return true;
  }());
}

}  // namespace
}  // namespace halvex::vantle_sdk

namespace halvex::vantle_sdk {
namespace {

// The sidecar's socket: a stale socket is replaced, a missing directory is an error (it is not
// made), and what must not be touched (a live server, a directory) is an error naming the path.
TEST(TarpcSidecarSocket, PreparesThePathAndRefusesWhatItMustNotReplace) {
  test_support::TempDir dir;
  boost::asio::io_context io;
  const std::filesystem::path nested = dir.path() / "a" / "b" / "halvex.tarpc.sock";
  auto missing = test_support::run(io, prepare_tarpc_socket(nested));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to listen on tarpc socket: " + nested.string());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));

  std::filesystem::create_directories(nested.parent_path());
  {
    auto listener = test_support::run(io, prepare_tarpc_socket(nested));
    ASSERT_TRUE(listener) << listener.error().full();
  }
  // The listener is gone but its file stays: the next start replaces it.
  ASSERT_TRUE(std::filesystem::exists(nested));
  auto again = test_support::run(io, prepare_tarpc_socket(nested));
  ASSERT_TRUE(again) << again.error().full();
  // A live listener at the path is left alone: its address is in use, and nothing was stale.
  auto live = test_support::run(io, prepare_tarpc_socket(nested));
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().message(), "Failed to listen on tarpc socket: " + nested.string());
  EXPECT_NE(live.error().full().find("is in use by a running server"), std::string::npos)
      << live.error().full();

  const std::filesystem::path directory = dir.path() / "taken.tarpc.sock";
  std::filesystem::create_directories(directory);
  auto refused = test_support::run(io, prepare_tarpc_socket(directory));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to remove stale socket: " + directory.string());

  const std::filesystem::path too_long = dir.path() / (std::string(120, 'x') + ".tarpc.sock");
  auto unbindable = test_support::run(io, serve_tarpc_health(too_long, ConnectionContext::make()));
  ASSERT_FALSE(unbindable);
  EXPECT_EQ(unbindable.error().message(), "Failed to listen on tarpc socket: " + too_long.string());
}

}  // namespace
}  // namespace halvex::vantle_sdk
