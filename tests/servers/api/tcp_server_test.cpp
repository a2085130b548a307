// The `api` mode's TCP server on 127.0.0.1 with a port of the system's choosing: HTTP/2 (an
// nghttp2 client), HTTP/1.1 with take-over, and its bind failure.

#include "servers/api/tcp_server.hpp"
#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "servers/api/transport_test_support.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <string>

namespace halvex::api::transport_test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Body = Http2Client::Body;

// ASSERT_TRUE for a coroutine, whose early way out is co_return.
#define TRANSPORT_CO_ASSERT(condition)      \
  if (!(condition)) {                       \
    ADD_FAILURE() << "failed: " #condition; \
    co_return;                              \
  }

// start() reads the port from whatever follows this text in a log line, so both the wording and
// the address must match the server's message exactly. If that message changes, start() finds no
// line and records a failure.
constexpr std::string_view kBoundPrefix = "API TCP listener bound: 127.0.0.1:";

// Server and clients share io_, so the server advances only while something runs that context. The
// order of the members matters: log_ is capturing before the others exist, io_ must be there
// before probe_ takes its executor, and router_ is built from probe_.
class ApiTcpTest : public ::testing::Test {
 protected:
  // Starts the server on 127.0.0.1 at a port the system picks; the port it logged.
  std::uint16_t start() {
    auto serving = serve(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Detached, the server outlives this call and is resumed whenever the test runs io_ again.
    // Nobody awaits it; if it ends, its result is found in served_.
    asio::co_spawn(io_, std::move(serving), asio::detached);
    // poll() runs what is ready and returns without blocking, so the bind and its log line must
    // come before the server's first real wait, or the scan below finds nothing.
    io_.poll();  // up to its first accept
    for (const std::string& line : log_.messages()) {
      if (!line.starts_with(kBoundPrefix)) continue;
      std::uint16_t port = 0;
      const std::string_view digits = std::string_view(line).substr(kBoundPrefix.size());
      std::from_chars(digits.data(), digits.data() + digits.size(), port);
      return port;
    }
    // An ASSERT macro returns void and cannot be used in a function with a result, so the failure
    // is recorded and the caller goes on with port 0.
    ADD_FAILURE() << "no bound line logged";
    return 0;
  }

  // Keeps the server's outcome for the test: served_ stays empty while the server is accepting and
  // is set once serve_api_tcp returns, as it does after a failed bind. The coroutine writes
  // through `this`, so the fixture must outlive it.
  asio::awaitable<void> serve(tcp::endpoint address) {
    auto serving = serve_api_tcp(address, router_);
    served_ = co_await std::move(serving);
  }

  asio::awaitable<tcp::socket> connect(std::uint16_t port) {
    tcp::socket socket(io_);
    // as_tuple returns a connect error as a value instead of throwing it, and that value is
    // dropped here. After a failure the caller holds an unconnected socket, so the trouble shows
    // at its first exchange.
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                  asio::as_tuple(asio::use_awaitable));
    co_return socket;
  }

  test_logs::LogCapture log_{std::string(base::log_targets::kApi)};
  asio::io_context io_;
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>(io_.get_executor());
  RouterHandle router_ = echo_router(probe_);
  std::optional<base::Result<void>> served_;
};

TEST_F(ApiTcpTest, ServesHttp2StreamsConcurrently) {
  const std::uint16_t port = start();
  // A coroutine lambda keeps its captures in the closure object, not in the coroutine's frame. The
  // closure therefore has to be a named local that lives until run() is done with the coroutine;
  // calling a temporary lambda would leave the captures dangling.
  auto client_side = [&]() -> asio::awaitable<void> {
    tcp::socket socket = co_await connect(port);
    Http2Client client(std::move(socket));
    // "/wait" is answered only after "/release", which comes after it on the same connection.
    const auto waiting = client.request("GET", "/wait?n=1");
    const auto posting =
        client.request("POST", "/p", {{"content-type", "text/plain"}}, Body::Bytes, "hello world");
    const auto head = client.request("HEAD", "/h");
    const auto releasing = client.request("GET", "/release");
    // That these four complete together is the proof of concurrency: a server finishing one stream
    // before starting the next would sit on "/wait" and never get to "/release".
    auto running = client.run_until([&] {
      return client.complete(waiting) && client.complete(posting) && client.complete(head) &&
             client.complete(releasing);
    });
    const bool done = co_await std::move(running);
    TRANSPORT_CO_ASSERT(done);

    const auto& waited = client.response(waiting);
    EXPECT_EQ(waited.status, "200");
    EXPECT_EQ(waited.body, echo_text("GET", "/wait?n=1", "HTTP/2.0", "api.test", 0, false));
    EXPECT_EQ(waited.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(waited.header("content-length"), std::to_string(waited.body.size()));

    EXPECT_EQ(client.response(posting).body,
              echo_text("POST", "/p", "HTTP/2.0", "api.test", 11, false));

    const auto& headed = client.response(head);
    EXPECT_EQ(headed.status, "200");
    EXPECT_EQ(headed.body, "");
    // A HEAD reply announces the length of the text the router produced for it, although none of
    // those bytes are sent.
    EXPECT_EQ(headed.header("content-length"),
              std::to_string(echo_text("HEAD", "/h", "HTTP/2.0", "api.test", 0, false).size()));
  };
  test_support::run(io_, client_side());
}

TEST_F(ApiTcpTest, Http2StreamOfAnnouncedSizeKeepsItsContentLength) {
  const std::uint16_t port = start();
  auto client_side = [&]() -> asio::awaitable<void> {
    tcp::socket socket = co_await connect(port);
    Http2Client client(std::move(socket));
    const auto got = client.request("GET", "/stream-sized");
    const auto head = client.request("HEAD", "/stream-sized");
    auto running = client.run_until([&] { return client.complete(got) && client.complete(head); });
    const bool done = co_await std::move(running);
    TRANSPORT_CO_ASSERT(done);
    for (const auto stream : {got, head}) {
      EXPECT_EQ(client.response(stream).status, "200");
      // Each of the two frames is 11 bytes ("data: one" is 9, plus two newlines), which makes 22.
      // HEAD must announce the same size as GET while its body stays empty.
      EXPECT_EQ(client.response(stream).header("content-length"), "22");
    }
    EXPECT_EQ(client.response(got).body, "data: one\n\ndata: two\n\n");
    EXPECT_EQ(client.response(head).body, "");
  };
  test_support::run(io_, client_side());
}

TEST_F(ApiTcpTest, Http2BodyLimit) {
  const std::uint16_t port = start();
  auto client_side = [&]() -> asio::awaitable<void> {
    tcp::socket socket = co_await connect(port);
    Http2Client client(std::move(socket));
    // Announced past the limit: answered at once, before any body, and the stream is reset.
    const auto announced =
        client.request("POST", "/a", {{"content-length", "1048577"}}, Body::Held);
    // Past the limit without announcing it: the router gets it cut and flagged.
    const auto unannounced =
        client.request("POST", "/u", {}, Body::Bytes, std::string(kApiBodyLimit + 1, 'x'));
    // The two requests end differently: the refused one is awaited until its stream is closed,
    // since its own body is never finished, the other until its reply is complete.
    auto running = client.run_until(
        [&] { return client.response(announced).closed && client.complete(unannounced); });
    const bool done = co_await std::move(running);
    TRANSPORT_CO_ASSERT(done);

    const auto& refused = client.response(announced);
    EXPECT_EQ(refused.status, "413");
    EXPECT_EQ(refused.body, "length limit exceeded");
    TRANSPORT_CO_ASSERT(refused.headers.size() == 2u);
    EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused.header("content-length"), "21");

    // One byte more than the limit was sent, yet the router counts exactly kApiBodyLimit bytes,
    // and the final true is the flag that tells it the body was cut.
    EXPECT_EQ(client.response(unannounced).body,
              echo_text("POST", "/u", "HTTP/2.0", "api.test", kApiBodyLimit, true));
    // The one call is for "/u": the 413 for "/a" is given without asking the router.
    EXPECT_EQ(probe_->router_calls, 1u);
  };
  test_support::run(io_, client_side());
}

TEST_F(ApiTcpTest, Http2EventStreamSendsFramesAndIsDroppedWhenTheClientResetsIt) {
  const std::uint16_t port = start();
  auto client_side = [&]() -> asio::awaitable<void> {
    tcp::socket socket = co_await connect(port);
    Http2Client client(std::move(socket));
    const auto events = client.request("GET", "/stream");
    // This stream stays open, so waiting for a complete response would not end; the arrival of the
    // second frame is the signal instead.
    auto running = client.run_until(
        [&] { return client.response(events).body.find("data: two") != std::string::npos; });
    const bool framed = co_await std::move(running);
    TRANSPORT_CO_ASSERT(framed);
    const auto& streamed = client.response(events);
    EXPECT_EQ(streamed.status, "200");
    EXPECT_EQ(streamed.body, "data: one\n\ndata: two\n\n");
    EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
    EXPECT_FALSE(streamed.header("content-length"));
    EXPECT_FALSE(streamed.ended);

    client.reset(events);
    // The reset has to be written out before the wait below, which is given only the probe and so
    // does nothing to move the client's pending output.
    TRANSPORT_CO_ASSERT(co_await client.flush());
    auto dropping = wait_for_drop(probe_, std::chrono::seconds(10));
    EXPECT_TRUE(co_await std::move(dropping));

    // The connection outlives the stream.
    const auto after = client.request("GET", "/after");
    auto answering = client.run_until([&] { return client.complete(after); });
    TRANSPORT_CO_ASSERT(co_await std::move(answering));
    EXPECT_EQ(client.response(after).status, "200");
  };
  test_support::run(io_, client_side());
}

TEST_F(ApiTcpTest, AnHttp2PrefaceArrivingInPiecesIsStillHttp2) {
  const std::uint16_t port = start();
  auto client_side = [&]() -> asio::awaitable<void> {
    tcp::socket socket = co_await connect(port);
    Http2Client client(std::move(socket));
    // The HTTP/2 client preface has 24 bytes and begins "PRI * HTTP/2.0". Its first five, "PRI *",
    // could also open an HTTP/1.1 request line, so the server must keep reading before it settles
    // on a protocol. The split has to be set before anything is written.
    client.split_first_write(5);
    const auto stream = client.request("GET", "/a");
    auto answering = client.run_until([&] { return client.complete(stream); });
    TRANSPORT_CO_ASSERT(co_await std::move(answering));
    EXPECT_EQ(client.response(stream).body,
              echo_text("GET", "/a", "HTTP/2.0", "api.test", 0, false));
  };
  test_support::run(io_, client_side());
}

// An upgrade hands the connection to its take-over, which writes the 101 itself (the transport
// writes nothing of its own); bytes the client writes right behind its upgrade request, in the
// same write, are the upgraded protocol's: the take-over gets them, once, before anything it
// reads itself.
TEST_F(ApiTcpTest, Http1UpgradeHandsTheConnectionAndTheBytesBehindTheRequestToItsTakeOver) {
  const std::uint16_t port = start();
  // Both rounds go to the same server, so the second also shows that it still accepts connections
  // after handing one over.
  for (const std::string behind : {"", "the first bytes of the next protocol"}) {
    SCOPED_TRACE(behind);
    auto client_side = [&]() -> asio::awaitable<void> {
      tcp::socket socket = co_await connect(port);
      const std::string sent =
          "GET /upgrade HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
          behind;
      co_await asio::async_write(socket, asio::buffer(sent), asio::as_tuple(asio::use_awaitable));
      std::string received;
      std::array<char, 1024> chunk{};
      for (;;) {
        auto read =
            socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        auto bounded = base::with_deadline(std::move(read), std::chrono::seconds(10));
        auto got = co_await std::move(bounded);
        // Three things end the loop: the deadline passing without a read, a read error such as end
        // of file, and a read of zero bytes. Each read has its own ten seconds, and whatever
        // arrived by then is compared below.
        if (!got || std::get<0>(*got) || std::get<1>(*got) == 0) break;
        received.append(chunk.data(), std::get<1>(*got));
      }
      // The whole connection is compared, so an extra byte from the transport, or trailing bytes
      // lost or delivered twice, would fail here.
      EXPECT_EQ(received, "upgraded /upgrade 2" + behind);
    };
    test_support::run(io_, client_side());
  }
}

TEST_F(ApiTcpTest, BindFailureNamesTheAddress) {
  // This listener stays alive to the end of the test and keeps its port occupied, which makes the
  // first case's bind fail.
  auto taken = test_support::listen_tcp(io_);
  ASSERT_TRUE(taken);
  const std::uint16_t port = taken->local_endpoint().port();
  struct Case {
    tcp::endpoint address;
    std::string message;
  };
  const Case cases[] = {
      {{asio::ip::make_address("127.0.0.1"), port},
       fmt::format("Failed to bind TCP on 127.0.0.1:{}", port)},
      // Not an address of this machine (or no IPv6 here at all).
      {{asio::ip::make_address("2001:db8::1"), 80}, "Failed to bind TCP on [2001:db8::1]:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A failed bind makes serve() finish, so it can be run to its end here, unlike in start().
    // Each round overwrites served_; the checks below look first at whether a result was stored,
    // then at whether that result is an error.
    test_support::run(io_, serve(c.address));
    ASSERT_TRUE(served_);
    ASSERT_FALSE(*served_);
    EXPECT_EQ(served_->error().message(), c.message);
    EXPECT_GE(served_->error().chain().size(), 2u);  // the system's reason beneath
  }
  // The success line must not appear for a failed bind, since start() takes it as proof of a
  // listening server.
  EXPECT_EQ(log_.count(spdlog::level::info, "API TCP listener bound"), 0u);
}

#undef TRANSPORT_CO_ASSERT

}  // namespace
}  // namespace halvex::api::transport_test
