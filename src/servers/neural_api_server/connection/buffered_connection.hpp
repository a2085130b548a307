#pragma once

// An accepted stream behind the connection's read buffer, with the limits every read and write
// of a Neural API connection keeps.

#include "base/error_chain.hpp"
#include "core/ipc/connection.hpp"
#include "core/serving/caller_link.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::neural_api_server {

// How much one read from the stream takes at most.
inline constexpr std::size_t kConnectionReadBufferBytes = 8192;
// The longest JSON-RPC line (newline excluded) a connection buffers.
inline constexpr std::size_t kMaxConnectionLineBytes = 16 * 1024 * 1024;
// A client that stops reading what the server writes to it is not kept for longer than this:
// every write must complete within it, or the connection ends. The server's own limit
// (ClientWaitLimits::reply_write) is given to each connection it serves.
inline constexpr std::chrono::seconds kWriteLimit{30};
// A line read with a limit on the client's silence must also come whole within this many times
// that limit, plus the time its bytes take at kLeastLineRate (bytes a second): a client that
// sends a byte now and then cannot hold its connection by never being silent for long, while a
// long line sent at any real speed, however the machine's load splits it, comes in time. A line
// of kMaxConnectionLineBytes may take 256 s plus the silences.
inline constexpr int kSilencesPerLine = 10;
inline constexpr std::size_t kLeastLineRate = 64 * 1024;

// How a line's time limit is counted.
enum class LineLimit {
  // On the client's silence, before the line's first byte and between two of its pieces; and the
  // whole line within kSilencesPerLine limits and what its bytes take at kLeastLineRate.
  Silence,
  // The whole line within the limit, whatever comes meanwhile.
  Whole,
};

// A read that ended without what it waited for.
struct ReadEnd {
  enum class Kind {
    TimedOut,  // the time limit passed
    Closed,    // the peer closed the stream first
    Failed,    // the read failed (`io`), or a line was not valid UTF-8
    TooLong,   // a line grew past its limit without a newline
  };
  ReadEnd() = default;
  ReadEnd(Kind end, boost::system::error_code error = {}) : kind(end), io(error) {}

  Kind kind = Kind::Failed;
  boost::system::error_code io;

  // "read timed out", "unexpected end of stream", the I/O error's text, "stream did not contain
  // valid UTF-8", "line too long".
  std::string message() const;
};

// An accepted stream behind the connection's read buffer. Every read goes through the buffer, so
// bytes that arrived with an earlier line, signal or frame are the start of the next read; writes
// go straight to the stream.
//
// A read's time limit is kept by one watchdog timer per connection rather than a timer raced
// against every read: the watchdog wakes when the earliest limit it was given passes, cancels the
// read still waiting then, or sleeps on until the current read's limit. A connection that reads
// line after line within its limits never touches the timer. Writes first put what the socket
// takes at once; only a write that has to wait runs against its time limit.
class BufferedConnection {
 public:
  // Every write must complete within `write_limit`.
  explicit BufferedConnection(core::ipc::IpcStream stream,
                              std::chrono::nanoseconds write_limit = kWriteLimit)
      : stream_(std::move(stream)), write_limit_(write_limit) {}
  BufferedConnection(BufferedConnection&&) noexcept = default;
  BufferedConnection& operator=(BufferedConnection&&) noexcept = default;
  ~BufferedConnection();

  core::ipc::IpcStream& stream() { return stream_; }
  // What a request read from this connection tells its handler of the client.
  core::serving::CallerLink caller_link() {
    return core::serving::CallerLink(stream_.native_handle(),
                                     stream_.kind() == core::ipc::IpcStream::Kind::Unix
                                         ? core::serving::CallerLink::Transport::Unix
                                         : core::serving::CallerLink::Transport::Tcp);
  }
  // What has been read from the stream and not consumed yet.
  std::string_view buffered() const { return buffer_; }
  void consume(std::size_t count) { buffer_.erase(0, count); }

  // One read from the stream into the buffer, within `limit`: how many bytes came (0 when the
  // peer closed the stream).
  boost::asio::awaitable<boost::system::result<std::size_t, ReadEnd>> fill_once(
      std::chrono::nanoseconds limit);

  // One line, through its newline (or the last bytes before the peer closed); TimedOut when its
  // `limit` passes, counted as `counted` says: by default when the peer is silent for `limit`,
  // before the line's first byte or between two of its pieces, or when the whole line has not
  // come within its own bound. Closed only when the stream ended before any byte of the line.
  boost::asio::awaitable<boost::system::result<std::string, ReadEnd>> read_line(
      std::chrono::nanoseconds limit, std::size_t max_bytes = kMaxConnectionLineBytes,
      LineLimit counted = LineLimit::Silence);

  // Exactly `count` bytes within `limit` (none for no limit). Closed when the stream ends first.
  boost::asio::awaitable<boost::system::result<std::vector<std::uint8_t>, ReadEnd>> read_exact(
      std::size_t count, std::optional<std::chrono::nanoseconds> limit);

  // Writes what the stream takes of `bytes` at once, without waiting: how many bytes it took.
  base::Result<std::size_t> write_at_once(std::string_view bytes);

  // Writes all of `bytes` within the connection's write limit ("write timed out" past it); a
  // write that takes nothing is a write-zero error.
  boost::asio::awaitable<base::Result<void>> write_all(std::string_view bytes);
  // The rest of a write_all once the stream took no more at once: waits, within the write limit.
  boost::asio::awaitable<base::Result<void>> write_waiting(std::string_view bytes);

  // Moves the connection to `loop`: its stream's I/O completes there from now on, and the next
  // read with a time limit sets up its watchdog there. Called on the loop it leaves, with nothing
  // waiting on the stream.
  void move_to(boost::asio::io_context& loop);
  // Lets go of what the connection holds on the loop it runs on now (its watchdog's timer), so
  // that what is left of it may be destroyed on another thread. Called on that loop.
  void leave_loop();

  // The stream and the bytes buffered but not consumed, for a loop that reads on its own.
  core::ipc::IpcStream take_stream() { return std::move(stream_); }
  std::string take_buffered() { return std::move(buffer_); }

 private:
  // One read from the stream, bounded by `deadline` when one is given.
  boost::asio::awaitable<boost::system::result<std::size_t, ReadEnd>> fill_until(
      std::optional<std::chrono::steady_clock::time_point> deadline);
  // What has already arrived, appended to `buffer_` without waiting; would_block when nothing has.
  boost::system::result<std::size_t> take_arrived();
  // The parts of a fill around its wait, in plain functions, so that read_line makes its fills in
  // its own frame: the deadline checked and watched (an end when it has passed already), what
  // has arrived taken (only on the stream's own loop), whether the read must wait, and how it
  // ended. The watchdog is made, on the reading task's executor, before the deadline is watched.
  std::optional<ReadEnd> watch_fill(std::optional<std::chrono::steady_clock::time_point> deadline);
  boost::system::result<std::size_t> fill_at_once(bool on_loop);
  static bool must_wait(const boost::system::result<std::size_t>& got);
  static std::size_t waited_read_bytes(bool on_loop);
  boost::system::result<std::size_t, ReadEnd> end_fill(
      std::optional<std::chrono::steady_clock::time_point> deadline,
      const boost::system::result<std::size_t>& got);

  struct Watchdog;

  core::ipc::IpcStream stream_;
  std::chrono::nanoseconds write_limit_;
  std::string buffer_;
  std::shared_ptr<Watchdog> watchdog_;
};

}  // namespace halvex::neural_api_server
