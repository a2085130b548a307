// HTTP/1.1 served on one end of a socket pair, a scripted client on the other.

#include "servers/api/http1.hpp"
#include "base/asio/deadline.hpp"
#include "servers/api/http_message.hpp"
#include "servers/api/transport_test_support.hpp"
#include "support/io_run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace halvex::api::transport_test {
namespace {

namespace asio = boost::asio;
using UnixSocket = asio::local::stream_protocol::socket;

// Text of a plain 200 echo response.
std::string echo_response(std::string_view method, std::string_view target,
                          std::string_view version, std::string_view host, std::size_t body_bytes,
                          bool too_large, bool with_body = true) {
  // content-length is taken from the full body even when with_body is false, because an answer to
  // HEAD announces the size it would have sent.
  const std::string body = echo_text(method, target, version, host, body_bytes, too_large);
  return fmt::format(
      "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: {}\r\n\r\n{}",
      body.size(), with_body ? body : "");
}

// Reads until the peer closes (or `enough` says so); the client's socket closes with it.
asio::awaitable<void> read_all(UnixSocket& socket, std::string& received,
                               std::function<bool(const std::string&)> enough = {}) {
  std::array<char, 16384> chunk{};
  for (;;) {
    auto read = socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // The ten seconds bound one read, not the whole exchange: a server that falls silent ends the
    // loop, while one that keeps sending may take longer in total.
    auto bounded = base::with_deadline(std::move(read), std::chrono::seconds(10));
    auto got = co_await std::move(bounded);
    // There are two layers of failure: got is false when the deadline wrapper gives up, and the
    // tuple inside it carries the socket's own error. Either way the bytes so far stay in
    // received, so a stalled server shows up as a text mismatch instead of a hanging test.
    if (!got) co_return;
    auto [error, size] = *got;
    if (error || size == 0) co_return;
    received.append(chunk.data(), size);
    // The predicate runs after a whole chunk is appended, so received may already hold more than
    // it asked for. Tests that compare the exact text therefore still notice surplus bytes.
    if (enough && enough(received)) co_return;
  }
}

// Fixture whose probe and router are shared by all exchanges of one test. Counts in the probe add
// up from one exchange to the next, so a test that wants them per exchange zeroes them first, as
// BodyLimit does.
class Http1Test : public ::testing::Test {
 protected:
  // Both sides' views are kept because they vary independently: the server can end with an error
  // after it has sent the client a complete refusal.
  struct Outcome {
    base::Result<void> served;
    std::string received;
  };

  // Serves one connection whose first bytes `buffered` were read already; the client sends
  // `sent`, ends its side and reads until the connection closes. With `enough` the client keeps
  // its side open and closes the connection itself once `enough` holds.
  Outcome exchange(std::string buffered, std::string sent, bool allow_upgrade = false,
                   std::function<bool(const std::string&)> enough = {}) {
    UnixSocket server_end(io_), client_end(io_);
    asio::local::connect_pair(server_end, client_end);
    Outcome outcome;
    // The coroutines reach their captures through these closures, so both lambdas are named locals
    // that stay alive until run_both_to_end has returned. A temporary lambda would leave the
    // suspended coroutine with dangling captures.
    auto serve = [&]() -> asio::awaitable<void> {
      core::ipc::IpcStream stream(std::move(server_end));
      auto serving = serve_http1(std::move(stream), std::move(buffered), router_, allow_upgrade);
      outcome.served = co_await std::move(serving);
    };
    auto client = [&]() -> asio::awaitable<void> {
      // The socket moves into the coroutine so that it closes when reading is done. With enough
      // set, that close is how the server learns that the client has left.
      UnixSocket socket = std::move(client_end);
      // The outcome of the write is ignored on purpose: a server that refuses a request may close
      // before all of it is sent. as_tuple returns that error as a value instead of throwing it,
      // and the client goes on to read the refusal.
      co_await asio::async_write(socket, asio::buffer(sent), asio::as_tuple(asio::use_awaitable));
      if (!enough) {
        boost::system::error_code ignored;
        // Ending only the sending half tells the server that no further request follows while its
        // answers can still be read. The error-code overload does not throw if the peer is already
        // gone.
        socket.shutdown(asio::socket_base::shutdown_send, ignored);
      }
      auto reading = read_all(socket, outcome.received, enough);
      co_await std::move(reading);
    };
    auto serving = serve();
    auto talking = client();
    test_support::run_both_to_end(io_, std::move(serving), std::move(talking));
    return outcome;
  }

  // The order of these three members matters: probe_ is built from io_'s executor and router_ from
  // probe_. Members are initialised in declaration order and destroyed in reverse, so io_ outlives
  // both.
  asio::io_context io_;
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>(io_.get_executor());
  RouterHandle router_ = echo_router(probe_);
};

TEST_F(Http1Test, KeepsTheConnectionForTheNextRequestAfterTheBufferedOne) {
  // The first request lies wholly in the bytes read beforehand and the second wholly in the
  // socket, so the server has to move from one source to the other without losing or repeating
  // anything. The second asks for the close.
  const auto outcome = exchange(
      "GET /a?x=1 HTTP/1.1\r\nHost: one\r\n\r\n",
      "POST /b HTTP/1.1\r\nHost: two\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  ASSERT_TRUE(outcome.served) << outcome.served.error().full();
  EXPECT_EQ(outcome.received, echo_response("GET", "/a?x=1", "HTTP/1.1", "one", 0, false) +
                                  echo_response("POST", "/b", "HTTP/1.1", "two", 5, false));
}

TEST_F(Http1Test, Http10KeepsTheConnectionOnlyWhenAskedTo) {
  // Three requests go out and two answers are expected. /a asks for keep-alive and gets that
  // header back; /b does not ask, so the connection ends after its answer and /c is never served.
  const auto outcome = exchange("",
                                "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                                "GET /b HTTP/1.0\r\n\r\nGET /c HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(outcome.served) << outcome.served.error().full();
  // These requests carry no Host header, which the echo text shows as "-".
  const std::string first = echo_text("GET", "/a", "HTTP/1.0", "-", 0, false);
  const std::string second = echo_text("GET", "/b", "HTTP/1.0", "-", 0, false);
  EXPECT_EQ(outcome.received,
            fmt::format("HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\n"
                        "content-length: {}\r\nconnection: keep-alive\r\n\r\n{}",
                        first.size(), first) +
                fmt::format("HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\n"
                            "content-length: {}\r\n\r\n{}",
                            second.size(), second));
}

TEST_F(Http1Test, HeadGetsTheContentLengthWithoutTheBody) {
  const auto outcome = exchange("", "HEAD /h HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(outcome.served) << outcome.served.error().full();
  // The last argument drops the body from the expected text but keeps its length in the header.
  // Body bytes sent by mistake would show up as a surplus in received.
  EXPECT_EQ(outcome.received, echo_response("HEAD", "/h", "HTTP/1.1", "h", 0, false, false));
}

TEST_F(Http1Test, BodyLimit) {
  const std::string refusal =
      "HTTP/1.1 413 Payload Too Large\r\ncontent-type: text/plain; charset=utf-8\r\n"
      "content-length: 21\r\n\r\nlength limit exceeded";
  const std::string at_limit(kApiBodyLimit, 'a');
  std::string chunked = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Sixteen equal pieces add up to exactly the limit: 1048576 / 16 = 65536 bytes each, announced
  // as 10000 in hexadecimal.
  for (int piece = 0; piece < 16; ++piece) {
    chunked +=
        fmt::format("{:x}\r\n{}\r\n", kApiBodyLimit / 16, std::string(kApiBodyLimit / 16, 'b'));
  }
  // One more byte brings the total to 1048577, then the zero-size chunk ends the body properly.
  // The request is well formed, so only its length can cause the cut.
  chunked += "1\r\nc\r\n0\r\n\r\n";
  // router_calls tells a refusal made before the router (0) from an answer the router produced
  // (1), which the received text alone would not prove.
  struct Case {
    const char* name;
    std::string sent;
    std::string expected;
    std::size_t router_calls;
  };
  // The first case sends no body at all, so the refusal must rest on Content-Length alone. A
  // chunked body has no announced total, so that request does reach the router, with the body cut
  // to the limit and the flag set. The pipelined /never must then go unanswered, which both the
  // exact text and the single router call check.
  const Case cases[] = {
      {"announced one byte past the limit: refused before the router",
       "POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", refusal, 0},
      {"exactly at the limit: reaches the router",
       "POST /x HTTP/1.1\r\nContent-Length: 1048576\r\nConnection: close\r\n\r\n" + at_limit,
       echo_response("POST", "/x", "HTTP/1.1", "-", kApiBodyLimit, false), 1},
      {"chunked past the limit: cut, flagged, and the connection closes after the answer",
       chunked + "GET /never HTTP/1.1\r\n\r\n",
       echo_response("POST", "/c", "HTTP/1.1", "-", kApiBodyLimit, true), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe_->router_calls = 0;
    const auto outcome = exchange("", c.sent);
    ASSERT_TRUE(outcome.served) << outcome.served.error().full();
    EXPECT_EQ(outcome.received, c.expected);
    EXPECT_EQ(probe_->router_calls, c.router_calls);
  }
}

TEST_F(Http1Test, StreamsEventsAsChunksAndDropsTheStreamWhenTheClientLeaves) {
  // Each event, such as "data: one" with its two newlines, is 11 bytes long, hence the chunk size
  // b in hexadecimal.
  const std::string head =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
      "transfer-encoding: chunked\r\n\r\n"
      "b\r\ndata: one\n\n\r\nb\r\ndata: two\n\n\r\n";
  // The client leaves once it has both frames; the stream would never end by itself.
  const auto outcome = exchange("", "GET /stream HTTP/1.1\r\n\r\n", false,
                                [&](const std::string& got) { return got.size() >= head.size(); });
  ASSERT_TRUE(outcome.served) << outcome.served.error().full();
  EXPECT_EQ(outcome.received, head);
  // Nothing but the client's departure ends this stream, so the flag shows that the server noticed
  // the close while it had a response under way.
  EXPECT_TRUE(probe_->stream_dropped);

  // A stream that ends is closed with the last chunk, and the connection goes on.
  const std::string both =
      head + "0\r\n\r\n" + echo_response("GET", "/next", "HTTP/1.1", "-", 0, false);
  // Passing enough keeps the client's sending side open while the stream runs. It leaves once as
  // many bytes as both answers together have come, and /next can only be told apart from the
  // stream because the zero-size chunk marks where that ended.
  const auto ended = exchange(
      "", "GET /stream-end HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\nConnection: close\r\n\r\n", false,
      [&](const std::string& got) { return got.size() >= both.size(); });
  ASSERT_TRUE(ended.served) << ended.served.error().full();
  EXPECT_EQ(ended.received, both);
}

TEST_F(Http1Test, StreamOfAnnouncedSizeGoesOutUnchunkedWithItsContentLength) {
  // The announced 22 bytes are the two events of 11 bytes each.
  const std::string head =
      "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: 22\r\n\r\n";
  const std::string next = echo_response("GET", "/next", "HTTP/1.1", "-", 0, false);
  // The HEAD in the middle must yield the same head and no events. The /next answer right behind
  // it shows that the connection is still in step after both forms.
  const auto sized =
      exchange("",
               "GET /stream-sized HTTP/1.1\r\n\r\nHEAD /stream-sized HTTP/1.1\r\n\r\n"
               "GET /next HTTP/1.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(sized.served) << sized.served.error().full();
  EXPECT_EQ(sized.received, head + "data: one\n\ndata: two\n\n" + head + next);

  // A stream that ends before its announced size cannot be framed: the connection ends there.
  const auto short_one =
      exchange("", "GET /stream-short HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
  // Anything sent after the short body would be taken by the client as the bytes still owed under
  // content-length, so the answer to /next must not appear.
  EXPECT_EQ(short_one.received.find("/next"), std::string::npos) << short_one.received;
}

TEST_F(Http1Test, A101WithoutTakeOverIsWrittenAndEndsTheConnection) {
  // exchange leaves allow_upgrade at false here. The 101 still goes out as the router gave it, but
  // the connection is not handed on.
  const auto outcome =
      exchange("",
               "GET /upgrade HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
               "GET /after HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(outcome.served) << outcome.served.error().full();
  EXPECT_EQ(
      outcome.received,
      "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n\r\n");
  EXPECT_FALSE(probe_->upgraded);
  // The one call is for /upgrade: the pipelined /after never reaches the router, since plain HTTP
  // requests cannot follow a 101.
  EXPECT_EQ(probe_->router_calls, 1u);
}

TEST_F(Http1Test, MalformedRequestsAreRefusedAndEndTheConnectionWithAnError) {
  struct Case {
    const char* name;
    std::string sent;
    std::string status_line;
  };
  // The padding alone is 70 * 1024 = 71680 bytes, so the second head passes its limit in a single
  // field while its syntax stays valid.
  const Case cases[] = {
      {"not a request line", "NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"head past its limit",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = exchange("", c.sent);
    // The client is told the reason and the server still reports an error. This differs from the
    // 413 in BodyLimit, after which served is a success.
    EXPECT_FALSE(outcome.served);
    EXPECT_TRUE(outcome.received.starts_with(c.status_line)) << outcome.received;
  }
  // The count is not reset between the cases, so zero here covers both of them.
  EXPECT_EQ(probe_->router_calls, 0u);
}

TEST_F(Http1Test, ClosingMidRequestIsAnErrorButClosingBetweenRequestsIsNot) {
  // A client that sends nothing and ends its side counts as having closed between requests.
  EXPECT_TRUE(exchange("", "").served);
  // Ten bytes are announced and five arrive before the client ends its side. The router must not
  // see the incomplete body.
  const auto cut = exchange("", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort");
  EXPECT_FALSE(cut.served);
  EXPECT_EQ(probe_->router_calls, 0u);
}

// The status line's reason phrase for every status the API answers with, and for a status that
// has none.
// A request whose head keeps coming a byte at a time, each byte well within the limit of the one
// before, is cut off once the limit (shortened here) has passed since its first byte: the
// connection ends with the error, however steadily the bytes come.
TEST_F(Http1Test, ARequestTrickledPastTheLimitEndsTheConnection) {
  // The socket pair is set up by hand because exchange neither passes limits on nor paces what the
  // client writes.
  UnixSocket server_end(io_), client_end(io_);
  asio::local::connect_pair(server_end, client_end);
  host::ClientWaitLimits limits;
  limits.api_request = std::chrono::milliseconds(500);
  base::Result<void> served;
  bool cut_off = false;
  auto serve = [&]() -> asio::awaitable<void> {
    auto serving =
        serve_http1(core::ipc::IpcStream(std::move(server_end)), "", router_, false, limits);
    served = co_await std::move(serving);
  };
  auto client = [&]() -> asio::awaitable<void> {
    UnixSocket socket = std::move(client_end);
    // The head is 17 + 9 + 7 + 200 = 233 bytes and lacks the closing blank line, so it never
    // becomes a complete request. At 50 ms a byte it would take more than 11 seconds to send,
    // against a limit of 500 ms.
    const std::string head = "GET /a HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'x');
    asio::steady_timer pause(socket.get_executor());
    for (const char byte : head) {
      auto [error, size] = co_await asio::async_write(socket, asio::buffer(&byte, 1),
                                                      asio::as_tuple(asio::use_awaitable));
      // The client reads nothing, so a failing write is its only sign that the server has closed
      // the connection.
      if (error) {
        cut_off = true;
        co_return;
      }
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  auto serving = serve();
  auto talking = client();
  test_support::run_both_to_end(io_, std::move(serving), std::move(talking));
  EXPECT_TRUE(cut_off) << "a request head sent a byte every 50 ms was read to its end";
  // This is an ASSERT because error() on the next line may only be read from a failed result.
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), "timed out reading an HTTP request");
}

TEST(ReasonPhrase, EveryStatusTheApiSendsHasItsStandardText) {
  // The last three rows have no phrase: 299 is a well-formed code without one, while 0 and 1000
  // are not three-digit codes at all. All three must give the fallback text.
  const std::pair<unsigned, std::string_view> cases[] = {
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {411, "Length Required"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {426, "Upgrade Required"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {299, "Unknown"},
      {0, "Unknown"},
      {1000, "Unknown"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(reason_phrase(status), text) << status;
}

}  // namespace
}  // namespace halvex::api::transport_test
