#include "servers/neural_api_server/connection/buffered_connection.hpp"

#include "base/asio/deadline.hpp"
#include "base/unicode_text.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace halvex::neural_api_server {

namespace asio = boost::asio;

std::string ReadEnd::message() const {
  switch (kind) {
    case Kind::TimedOut:
      return "read timed out";
    case Kind::Closed:
      return "unexpected end of stream";
    case Kind::Failed:
      return io ? io.message() : std::string("stream did not contain valid UTF-8");
    case Kind::TooLong:
      return "line too long";
  }
  return "read failed";
}

// The time limit of the read in progress on one connection. It lives apart from the connection,
// shared with the timer's handler, so that a handler still queued when the connection goes finds
// it; it runs only on the connection task's executor, as the reads do.
struct BufferedConnection::Watchdog : std::enable_shared_from_this<Watchdog> {
  using Clock = std::chrono::steady_clock;

  explicit Watchdog(const asio::any_io_executor& executor) : timer(executor) {}

  // Watches the read that starts now on `watched` until `limit`.
  void watch(core::ipc::IpcStream& watched, Clock::time_point limit) {
    stream = &watched;
    deadline = limit;
    fired = false;
    // A timer already due no later than this limit wakes in time to look at it.
    if (!waiting || armed_for > deadline) arm(deadline);
  }
  // The read ended; the timer may stay armed for a later read.
  void unwatch() { stream = nullptr; }

  void arm(Clock::time_point at) {
    armed_for = at;
    waiting = true;
    const std::uint64_t round = ++rounds;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this(), round](const boost::system::error_code& error) {
      self->woke(error, round);
    });
  }

  void woke(const boost::system::error_code& error, std::uint64_t round) {
    if (round != rounds) return;  // an earlier wait, replaced by a nearer limit
    waiting = false;
    if (error || stream == nullptr) return;
    if (Clock::now() >= deadline) {
      fired = true;
      stream->cancel();
    } else {
      arm(deadline);
    }
  }

  asio::steady_timer timer;
  core::ipc::IpcStream* stream = nullptr;  // the stream of the read in progress
  Clock::time_point deadline{};
  Clock::time_point armed_for{};
  std::uint64_t rounds = 0;
  bool waiting = false;
  bool fired = false;  // the read in progress was cancelled at its limit
};

BufferedConnection::~BufferedConnection() { leave_loop(); }

void BufferedConnection::leave_loop() {
  if (!watchdog_) return;
  watchdog_->unwatch();
  watchdog_->timer.cancel();
  watchdog_.reset();
}

void BufferedConnection::move_to(asio::io_context& loop) {
  leave_loop();
  stream_.move_to(loop);
}

boost::system::result<std::size_t> BufferedConnection::take_arrived() {
  // The chunk is the thread's: its bytes join the buffer before anything else runs here.
  const auto chunk = core::ipc::arrived_read_chunk();
  auto got = stream_.read_now(chunk);
  if (got) buffer_.append(static_cast<const char*>(chunk.data()), *got);
  return got;
}

std::optional<ReadEnd> BufferedConnection::watch_fill(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return std::nullopt;
  if (std::chrono::steady_clock::now() >= *deadline) return ReadEnd{ReadEnd::Kind::TimedOut};
  watchdog_->watch(stream_, *deadline);
  return std::nullopt;
}

boost::system::result<std::size_t> BufferedConnection::fill_at_once(bool on_loop) {
  if (!on_loop) return boost::system::error_code(asio::error::would_block);
  return take_arrived();
}

boost::system::result<std::size_t, ReadEnd> BufferedConnection::end_fill(
    std::optional<std::chrono::steady_clock::time_point> deadline,
    const boost::system::result<std::size_t>& got) {
  if (deadline) {
    watchdog_->unwatch();
    if (!got && watchdog_->fired) return ReadEnd{ReadEnd::Kind::TimedOut};
  }
  if (!got) return ReadEnd{ReadEnd::Kind::Failed, got.error()};
  return *got;
}

bool BufferedConnection::must_wait(const boost::system::result<std::size_t>& got) {
  return !got && got.error() == asio::error::would_block;
}

// On the loop, when nothing has come, the read waits for what comes next, kept small, since an
// idle connection holds it.
std::size_t BufferedConnection::waited_read_bytes(bool on_loop) {
  return on_loop ? core::ipc::kWaitedReadBytes : kConnectionReadBufferBytes;
}

asio::awaitable<boost::system::result<std::size_t, ReadEnd>> BufferedConnection::fill_until(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (deadline && !watchdog_) {
    watchdog_ = std::make_shared<Watchdog>(co_await asio::this_coro::executor);
  }
  if (auto ended = watch_fill(deadline)) co_return *ended;
  const bool on_loop = stream_.on_this_loop();
  auto got = fill_at_once(on_loop);
  if (must_wait(got)) got = co_await stream_.append_next(buffer_, waited_read_bytes(on_loop));
  co_return end_fill(deadline, got);
}

asio::awaitable<boost::system::result<std::size_t, ReadEnd>> BufferedConnection::fill_once(
    std::chrono::nanoseconds limit) {
  const std::optional<std::chrono::steady_clock::time_point> deadline =
      std::chrono::steady_clock::now() + limit;
  co_return co_await fill_until(deadline);
}

namespace {

// When the next piece of a line begun at `start` must have come, once `arrived` bytes of it
// have: the silence limit from now, never later than the whole line's own bound.
std::chrono::steady_clock::time_point next_piece_deadline(
    std::chrono::steady_clock::time_point start, std::chrono::nanoseconds limit,
    std::size_t arrived) {
  const auto bytes_time =
      std::chrono::nanoseconds(static_cast<std::int64_t>(arrived) * std::int64_t{1'000'000'000} /
                               static_cast<std::int64_t>(kLeastLineRate));
  const auto whole = start + kSilencesPerLine * limit + bytes_time;
  return std::min(std::chrono::steady_clock::now() + limit, whole);
}

}  // namespace

asio::awaitable<boost::system::result<std::string, ReadEnd>> BufferedConnection::read_line(
    std::chrono::nanoseconds limit, std::size_t max_bytes, LineLimit counted) {
  // A limit on the client's silence gives each piece of the line that comes the limit again, so
  // that a long line sent steadily is not cut off part way; the whole line has a bound of its own
  // all the same. A line that comes in one read (most do) costs neither.
  const auto start = std::chrono::steady_clock::now();
  auto deadline = start + limit;
  std::size_t scanned = 0;
  for (;;) {
    const auto newline = buffer_.find('\n', scanned);
    std::string line;
    if (newline != std::string::npos) {
      if (newline > max_bytes) co_return ReadEnd{ReadEnd::Kind::TooLong};
      line = buffer_.substr(0, newline + 1);
      buffer_.erase(0, newline + 1);
    } else {
      scanned = buffer_.size();
      if (buffer_.size() > max_bytes) co_return ReadEnd{ReadEnd::Kind::TooLong};
      // fill_until, in this frame: every request that has not fully come yet reads here.
      if (!watchdog_) watchdog_ = std::make_shared<Watchdog>(co_await asio::this_coro::executor);
      if (auto ended = watch_fill(deadline)) co_return *ended;
      const bool on_loop = stream_.on_this_loop();
      auto arrived = fill_at_once(on_loop);
      if (must_wait(arrived)) {
        arrived = co_await stream_.append_next(buffer_, waited_read_bytes(on_loop));
      }
      const auto got = end_fill(deadline, arrived);
      if (!got) co_return got.error();
      if (*got != 0) {
        if (counted == LineLimit::Silence) {
          deadline = next_piece_deadline(start, limit, buffer_.size());
        }
        continue;
      }
      // The peer closed: what it sent last is the last line.
      if (buffer_.empty()) co_return ReadEnd{ReadEnd::Kind::Closed};
      line = std::move(buffer_);
      buffer_.clear();
    }
    if (!base::is_valid_utf8(line)) co_return ReadEnd{ReadEnd::Kind::Failed};
    co_return line;
  }
}

asio::awaitable<boost::system::result<std::vector<std::uint8_t>, ReadEnd>>
BufferedConnection::read_exact(std::size_t count, std::optional<std::chrono::nanoseconds> limit) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  while (buffer_.size() < count) {
    auto got = co_await fill_until(deadline);
    if (!got) co_return got.error();
    if (*got == 0) co_return ReadEnd{ReadEnd::Kind::Closed};
  }
  std::vector<std::uint8_t> bytes(buffer_.begin(), buffer_.begin() + count);
  buffer_.erase(0, count);
  co_return bytes;
}

base::Result<std::size_t> BufferedConnection::write_at_once(std::string_view bytes) {
  const auto at_once = stream_.write_now(bytes);
  if (at_once.error) return base::ErrorChain::from_io(at_once.error);
  return at_once.written;
}

asio::awaitable<base::Result<void>> BufferedConnection::write_all(std::string_view bytes) {
  // Most replies fit in the socket's buffer and are written here at once.
  const auto at_once = write_at_once(bytes);
  if (!at_once) co_return at_once.error();
  if (*at_once == bytes.size()) co_return base::Result<void>{};
  co_return co_await write_waiting(bytes.substr(*at_once));
}

asio::awaitable<base::Result<void>> BufferedConnection::write_waiting(std::string_view bytes) {
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(bytes.data(), bytes.size())};
  // Without a limit, a client that sends requests and never reads the replies would hold its
  // connection, and its place under the connection bound, for as long as it likes.
  auto write = stream_.write_all(buffers);
  auto raced = co_await base::with_deadline(std::move(write), write_limit_);
  if (!raced) {
    co_return base::ErrorChain::from_io(asio::error::timed_out, "write timed out");
  }
  const auto outcome = *std::move(raced);
  if (outcome.error) co_return base::ErrorChain::from_io(outcome.error);
  if (outcome.written != bytes.size()) {
    co_return base::ErrorChain::from_io(asio::error::eof, "failed to write whole buffer");
  }
  co_return base::Result<void>{};
}

}  // namespace halvex::neural_api_server
