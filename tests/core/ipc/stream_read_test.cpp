// A read that waits for the socket's next readiness, once a read found nothing waiting, must still
// see every byte: those that came while no read waited, those that come while one waits, and the
// end of the stream, alone or right behind the last bytes, however often it is read. The reads run
// on a loop of the runtime, the one place where the stream waits that way.

#include "core/ipc/connection.hpp"

#include "base/asio/deadline.hpp"
#include "base/asio/event_loops.hpp"
#include "support/run_on.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::core::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Long enough for any loaded machine: a read that needs it has missed its bytes.
constexpr auto kNoHang = 5s;

// Lets the loop look at its sockets (a timer makes it wait on them), with no read waiting.
asio::awaitable<void> let_the_loop_look() {
  asio::steady_timer pause(co_await asio::this_coro::executor, 5ms);
  co_await pause.async_wait(asio::use_awaitable);
}

// One of the stream's reads.
using Read = std::function<asio::awaitable<boost::system::result<std::size_t>>(
    IpcStream&, asio::mutable_buffer)>;

// What a loop's reader does: takes what has arrived, and when nothing has, waits for what comes
// next.
asio::awaitable<boost::system::result<std::size_t>> arrived_or_next(IpcStream& stream,
                                                                    asio::mutable_buffer buffer) {
  auto got = stream.read_now(buffer);
  if (got || got.error() != asio::error::would_block) co_return got;
  std::string next;
  got = co_await stream.append_next(next, buffer.size());
  std::memcpy(buffer.data(), next.data(), next.size());
  co_return got;
}

const std::array<std::pair<const char*, Read>, 2> kReads = {{
    {"read_some", [](IpcStream& s, asio::mutable_buffer b) { return s.read_some(b); }},
    {"read_now, then append_next", arrived_or_next},
}};

class StreamReads : public ::testing::Test {
 protected:
  // A fresh pair of connected sockets on the loop: ours_ to read from, peer_ to send from.
  void connect() {
    ours_ = asio::local::stream_protocol::socket(loop());
    peer_ = asio::local::stream_protocol::socket(loop());
    asio::local::connect_pair(ours_, peer_);
  }

  asio::io_context& loop() { return loops_.at(0); }

  // Runs `task` on the loop, and fails the test when it does not end.
  void run(asio::awaitable<void> task) {
    auto ended = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    EXPECT_TRUE(test_support::run_on(loop().get_executor(), ended(std::move(task)), 60s))
        << "the reads did not end";
  }

  // Runs `script` once for each of the reads, each time on a fresh pair of sockets.
  void for_each_read(const std::function<asio::awaitable<void>(IpcStream&, const Read&)>& script) {
    for (const auto& [name, read] : kReads) {
      SCOPED_TRACE(name);
      connect();
      IpcStream stream(std::move(ours_));
      run(script(stream, read));
    }
  }

  void send(std::string_view bytes) {
    ASSERT_EQ(::write(peer_.native_handle(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  // What one read gave, as text; none when it never ended.
  static asio::awaitable<std::optional<std::string>> text_of(IpcStream& stream, const Read& read,
                                                             std::size_t size = 8) {
    std::array<char, 64> buffer{};
    auto got =
        co_await base::with_deadline(read(stream, asio::buffer(buffer.data(), size)), kNoHang);
    if (!got) co_return std::nullopt;
    if (!*got) co_return "error: " + got->error().message();
    co_return std::string(buffer.data(), **got);
  }

  base::EventLoops loops_{1};
  asio::local::stream_protocol::socket ours_{loop()};
  asio::local::stream_protocol::socket peer_{loop()};
};

TEST_F(StreamReads, EveryByteIsReadWhetherItCameBeforeOrWhileAReadWaited) {
  for_each_read([&](IpcStream& stream, const Read& read) -> asio::awaitable<void> {
    send("one");
    EXPECT_EQ(co_await text_of(stream, read), "one") << "a read shorter than its buffer";
    // Came while no read waited, and seen by the loop before the next read began.
    send("two");
    co_await let_the_loop_look();
    EXPECT_EQ(co_await text_of(stream, read), "two");
    // Comes while the read waits.
    asio::steady_timer soon(loop(), 20ms);
    soon.async_wait([&](const boost::system::error_code&) { send("three"); });
    EXPECT_EQ(co_await text_of(stream, read), "three");
    // A read that fills its buffer leaves the rest for the next.
    send("12345678rest");
    EXPECT_EQ(co_await text_of(stream, read), "12345678");
    EXPECT_EQ(co_await text_of(stream, read), "rest");
    // The end of the stream, read twice.
    peer_.close();
    EXPECT_EQ(co_await text_of(stream, read), "");
    EXPECT_EQ(co_await text_of(stream, read), "");
  });
}

TEST_F(StreamReads, TheEndRightBehindTheLastBytesIsSeen) {
  for_each_read([&](IpcStream& stream, const Read& read) -> asio::awaitable<void> {
    send("first");
    EXPECT_EQ(co_await text_of(stream, read), "first");
    // Both come before the next read, and the loop sees them as one readiness.
    send("last");
    peer_.close();
    co_await let_the_loop_look();
    EXPECT_EQ(co_await text_of(stream, read), "last");
    EXPECT_EQ(co_await text_of(stream, read), "");
  });
}

TEST_F(StreamReads, AWaitingReadEndsAtItsDeadlineOrWhenCancelledAndTheStreamReadsOn) {
  connect();
  IpcStream stream(std::move(ours_));
  run([&]() -> asio::awaitable<void> {
    send("first");
    EXPECT_EQ(co_await text_of(stream, kReads[0].second), "first");

    for (const auto& [name, read] : kReads) {
      SCOPED_TRACE(name);
      std::array<char, 8> buffer{};
      auto timed = co_await base::with_deadline(read(stream, asio::buffer(buffer)), 20ms);
      EXPECT_FALSE(timed) << "nothing came, so the deadline ended the read";

      asio::steady_timer soon(loop(), 20ms);
      soon.async_wait([&](const boost::system::error_code&) { stream.cancel(); });
      auto cancelled = co_await read(stream, asio::buffer(buffer));
      EXPECT_TRUE(!cancelled && cancelled.error() == asio::error::operation_aborted);

      send("after");
      EXPECT_EQ(co_await text_of(stream, read), "after");
    }
  }());
}

TEST_F(StreamReads, AnExactReadFillsItsBufferAcrossReadsOrEndsWithTheEndOfTheStream) {
  connect();
  IpcStream stream(std::move(ours_));
  run([&]() -> asio::awaitable<void> {
    std::array<char, 6> buffer{};
    send("abc");
    asio::steady_timer soon(loop(), 20ms);
    soon.async_wait([&](const boost::system::error_code&) { send("defgh"); });
    EXPECT_FALSE(co_await stream.read_exactly(asio::buffer(buffer)));
    EXPECT_EQ(std::string_view(buffer.data(), buffer.size()), "abcdef");

    // "gh" is all that comes before the end: short of the four bytes asked for.
    peer_.close();
    std::array<char, 4> rest{};
    EXPECT_EQ(co_await stream.read_exactly(asio::buffer(rest)), asio::error::eof);
    EXPECT_EQ(std::string_view(rest.data(), 2), "gh");
  }());
}

}  // namespace
}  // namespace halvex::core::ipc
