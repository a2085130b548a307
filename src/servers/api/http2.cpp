// HTTP/2 on one connection: the session (internal/http2_session.hpp) decides what the bytes
// mean; here one reader feeds it what arrives, one writer sends what it has to send, and every
// request runs as a task of its own. All of them run on the connection's executor, so the
// session, which is not thread-safe, needs no lock.

#include "servers/api/http2.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "servers/api/internal/http2_session.hpp"
#include "servers/api/internal/reply_write.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <utility>

namespace halvex::api {

namespace asio = boost::asio;
using base::ErrorChain;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSessionReadChunk = 16 * 1024;
// The writer sends what the session has queued in batches of about this size.
constexpr std::size_t kSendBatch = 64 * 1024;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<spdlog::logger> http2_logger() {
  return base::module_logger(base::log_targets::kApiTransport);
}

// What the task answering one stream waits on.
struct StreamWaits {
  explicit StreamWaits(const asio::any_io_executor& executor)
      : space(executor), closing(executor) {}

  bool closed = false;  // the stream is gone (answered in full, reset, or the connection ended)
  // Woken when the session has taken the body queued so far.
  asio::steady_timer space;
  // Woken when the stream closes.
  asio::steady_timer closing;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection>,
                        private http2::SessionEvents {
 public:
  Http2Connection(core::ipc::IpcStream stream, RouterHandle router, asio::any_io_executor executor,
                  host::ClientWaitLimits limits)
      : stream_(std::move(stream)),
        router_(std::move(router)),
        executor_(executor),
        limits_(limits),
        session_(*this),
        wake_(executor),
        deadline_(Clock::now() + limits.api_request) {}
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;
  ~Http2Connection() override = default;

  asio::awaitable<base::Result<void>> run(std::string buffered);

 private:
  // Hands `bytes` to the session; false (with failure_ set) on a fatal session error.
  bool feed(std::string_view bytes);
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  // Lets the writer know that the session may have something to send.
  void notify() { wake_.cancel(); }
  void fail(ErrorChain error) {
    if (!failure_) failure_ = std::move(error);
  }

  void request_ready(std::int32_t stream, HttpRequest request) override;
  void body_taken(std::int32_t stream) override;
  void stream_closed(std::int32_t stream) override;

  static asio::awaitable<void> serve_stream(std::shared_ptr<Http2Connection> self, std::int32_t id,
                                            std::shared_ptr<StreamWaits> waits,
                                            HttpRequest request);
  // Waits until the session has taken the body queued for `id`: false when the stream closed
  // meanwhile, or when the client gave it no room for as long as a write may wait: such a client
  // has stopped reading, and the connection ends as it would on a write that waited that long.
  static asio::awaitable<bool> taken_in_time(const std::shared_ptr<Http2Connection>& self,
                                             std::int32_t id, StreamWaits& waits);
  static asio::awaitable<void> wait_closed(std::shared_ptr<StreamWaits> waits);
  static void close_waits(StreamWaits& waits);

  core::ipc::IpcStream stream_;
  RouterHandle router_;
  asio::any_io_executor executor_;
  host::ClientWaitLimits limits_;
  http2::Session session_;
  // The streams handed to the router, until they close.
  std::map<std::int32_t, std::shared_ptr<StreamWaits>> waits_;
  // The writer sleeps on it when the session has nothing to send.
  asio::steady_timer wake_;
  // When the client must have sent its next request whole, unless one is being answered then. Set
  // by the connection's start, a request that came whole and an answer that ended, never by the
  // client's other frames: a client that only pings, or trickles a request, is let go in time.
  Clock::time_point deadline_;
  bool reading_done_ = false;
  bool ended_ = false;
  std::optional<ErrorChain> failure_;
};

asio::awaitable<base::Result<void>> Http2Connection::run(std::string buffered) {
  if (auto started = session_.start(); !started) co_return started.error();
  if (feed(buffered)) {
    auto reading = read_loop();
    auto writing = write_loop();
    // The writer ends the connection: when the reader stops it still sends what is queued (a
    // GOAWAY, say) before it ends, and then the reader, which waits from then on, is cancelled.
    auto both = base::race_against(std::move(writing), std::move(reading));  // g++12 temps
    co_await std::move(both);
  }

  // Whatever is still running for a stream finds the connection gone and stops; an event stream
  // waiting for its next frame is dropped.
  ended_ = true;
  for (auto& [id, waits] : waits_) close_waits(*waits);
  waits_.clear();
  stream_.close();
  if (failure_) co_return *failure_;
  co_return base::Result<void>{};
}

bool Http2Connection::feed(std::string_view bytes) {
  auto received = session_.receive(bytes);
  notify();
  if (!received) {
    fail(received.error());
    return false;
  }
  return true;
}

asio::awaitable<void> Http2Connection::read_loop() {
  std::array<char, kSessionReadChunk> chunk{};
  while (session_.wants_read()) {
    auto read = stream_.read_some(asio::buffer(chunk));
    auto bounded = base::with_deadline(std::move(read), deadline_);  // g++12 temps
    auto got = co_await std::move(bounded);
    if (!got) {
      const auto now = Clock::now();
      // A request answered while the read waited moved the deadline on.
      if (now < deadline_) continue;
      // Quiet answers (an event stream between events) keep the connection, but a request the
      // client began within them and has not finished in the limit is refused; without an answer
      // the connection has waited long enough, even with requests begun and never finished.
      if (session_.answering()) {
        session_.refuse_unfinished(now - limits_.api_request);
        notify();
        deadline_ = now + limits_.api_request;
        continue;
      }
      session_.terminate();
      notify();
      break;
    }
    if (!*got) {
      // An aborted read is the writer having ended the connection first.
      if (got->error() != asio::error::operation_aborted) fail(ErrorChain::from_io(got->error()));
      break;
    }
    if (**got == 0) break;  // the client closed the connection
    if (!feed(std::string_view(chunk.data(), **got))) break;
  }
  reading_done_ = true;
  notify();
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return;
  }
  // The writer ends the connection once it has sent what is left; wait for it.
  asio::steady_timer never(executor_, std::chrono::steady_clock::time_point::max());
  co_await never.async_wait(kAsTuple);
}

asio::awaitable<void> Http2Connection::write_loop() {
  std::string out;
  for (;;) {
    out.clear();
    if (auto taken = session_.take_output(out, kSendBatch); !taken) {
      fail(taken.error());
      co_return;
    }
    if (!out.empty()) {
      // A client that stops reading is let go once a write has waited for it this long.
      const std::array<asio::const_buffer, 1> buffers{asio::buffer(out)};
      auto writing = internal::write_within(stream_, buffers, limits_.reply_write);
      auto written = co_await std::move(writing);
      if (!written) {
        // A client that closed while answers were still going out is the usual end.
        if (!reading_done_) fail(std::move(written.error()));
        co_return;
      }
      continue;
    }
    if (reading_done_) co_return;
    if (!session_.wants_read() && !session_.wants_write()) co_return;
    wake_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await wake_.async_wait(kAsTuple);
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
  }
}

void Http2Connection::request_ready(std::int32_t id, HttpRequest request) {
  deadline_ = Clock::now() + limits_.api_request;
  auto waits = std::make_shared<StreamWaits>(executor_);
  waits_[id] = waits;
  auto task = serve_stream(shared_from_this(), id, waits, std::move(request));
  auto done = [self = shared_from_this(), id, waits](std::exception_ptr failure) {
    if (!failure) return;
    // A fault of one request ends only its stream.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      http2_logger()->error("HTTP/2 request failed: {}", error.what());
    } catch (...) {
      http2_logger()->error("HTTP/2 request failed with an unknown exception");
    }
    if (self->ended_ || waits->closed) return;
    self->session_.reset(id);
    self->notify();
  };
  asio::co_spawn(executor_, std::move(task), std::move(done));
}

void Http2Connection::body_taken(std::int32_t id) {
  const auto found = waits_.find(id);
  if (found != waits_.end()) found->second->space.cancel();
}

void Http2Connection::stream_closed(std::int32_t id) {
  const auto found = waits_.find(id);
  if (found == waits_.end()) return;
  close_waits(*found->second);
  waits_.erase(found);
  // An answer ended: the client's next request has the whole limit from here.
  deadline_ = Clock::now() + limits_.api_request;
}

asio::awaitable<void> Http2Connection::serve_stream(std::shared_ptr<Http2Connection> self,
                                                    std::int32_t id,
                                                    std::shared_ptr<StreamWaits> waits,
                                                    HttpRequest request) {
  const bool head_request = request.method == "HEAD";
  auto handling = self->router_->handle(std::move(request));
  HttpResponse response = co_await std::move(handling);
  if (self->ended_ || waits->closed) co_return;
  const bool goes_on = self->session_.respond(id, response, head_request);
  self->notify();
  // A whole body is watched until it is taken too: a client that grants it no room would
  // otherwise keep the stream answered, and the connection open, for good.
  if (!goes_on) {
    co_await taken_in_time(self, id, *waits);
    co_return;
  }

  // Dropped on every way out, which stops whatever the stream was waiting for.
  std::shared_ptr<EventStream> events = std::move(response.stream);
  for (;;) {
    // The next frame is asked for once the session has taken the previous one, so a client
    // that reads slowly holds the stream back instead of growing a buffer here.
    if (!co_await taken_in_time(self, id, *waits)) co_return;
    if (self->ended_ || waits->closed) co_return;
    auto frame = events->next_frame();
    auto closed = wait_closed(waits);
    auto raced = base::race_against(std::move(frame), std::move(closed));  // g++12 temps
    auto next = co_await std::move(raced);
    if (!next || self->ended_ || waits->closed) co_return;
    if (!*next) {
      self->session_.end_body(id);
      self->notify();
      co_return;
    }
    if ((*next)->empty()) continue;
    self->session_.queue_body(id, **next);
    self->notify();
  }
}

asio::awaitable<bool> Http2Connection::taken_in_time(const std::shared_ptr<Http2Connection>& self,
                                                     std::int32_t id, StreamWaits& waits) {
  const auto taken_by = Clock::now() + self->limits_.reply_write;
  while (self->session_.body_pending(id) && !waits.closed) {
    waits.space.expires_at(taken_by);
    auto [woken] = co_await waits.space.async_wait(kAsTuple);
    // Woken early: the session took the body, or the stream closed.
    if (woken || waits.closed || !self->session_.body_pending(id)) continue;
    self->fail(ErrorChain::because("response data not taken within the write limit"));
    // Ends the reader's and the writer's waits, and with them the connection.
    self->stream_.close();
    co_return false;
  }
  co_return !waits.closed;
}

asio::awaitable<void> Http2Connection::wait_closed(std::shared_ptr<StreamWaits> waits) {
  if (waits->closed) co_return;
  waits->closing.expires_at(std::chrono::steady_clock::time_point::max());
  co_await waits->closing.async_wait(kAsTuple);
}

void Http2Connection::close_waits(StreamWaits& waits) {
  waits.closed = true;
  waits.space.cancel();
  waits.closing.cancel();
}

}  // namespace

asio::awaitable<base::Result<void>> serve_http2(core::ipc::IpcStream stream, std::string buffered,
                                                RouterHandle router,
                                                host::ClientWaitLimits limits) {
  const auto executor = co_await asio::this_coro::executor;
  auto connection =
      std::make_shared<Http2Connection>(std::move(stream), std::move(router), executor, limits);
  auto serving = connection->run(std::move(buffered));
  co_return co_await std::move(serving);
}

}  // namespace halvex::api
