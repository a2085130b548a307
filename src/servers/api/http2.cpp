// HTTP/2 on one connection, with nghttp2's server session driven from the connection's task: one
// reader feeds it what arrives, one writer sends what it has to send, and every request runs as
// a task of its own. All of them run on the connection's executor, so the session, which is not
// thread-safe, needs no lock.

#include "servers/api/transport.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace halvex::api {

namespace asio = boost::asio;
using base::ErrorChain;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// The writer sends what the session has queued in batches of about this size.
constexpr std::size_t kSendBatch = 64 * 1024;
// A connection that sends nothing for this long while no stream of it is being answered is
// closed (GOAWAY).
constexpr std::chrono::seconds kIdleLimit{60};
// Streams served at once: each is a task, and each may hold a body of up to kApiBodyLimit.
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// The largest request header block taken (names and values plus 32 bytes each, as HTTP/2
// counts them); a larger one resets its stream.
constexpr std::size_t kHeaderListLimit = 64 * 1024;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kApiTransport);
}

// Headers that have no place in an HTTP/2 response (they belong to one HTTP/1.1 connection), and
// the one the transport sets itself.
bool left_out_of_http2(std::string_view name) {
  for (const std::string_view banned : {"connection", "keep-alive", "proxy-connection",
                                        "transfer-encoding", "upgrade", "content-length"}) {
    if (boost::algorithm::iequals(name, banned)) return true;
  }
  return false;
}

std::string lower_case(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// What the connection keeps of one stream.
struct Http2Stream {
  Http2Stream(std::int32_t stream_id, const asio::any_io_executor& executor)
      : id(stream_id), space(executor), closing(executor) {}

  std::int32_t id;
  HttpRequest request;
  std::size_t header_bytes = 0;
  bool dispatched = false;     // answered, or handed to the router
  bool remote_closed = false;  // the client has ended its side
  bool closed = false;  // the stream is gone (answered in full, reset, or the connection ended)
  // Reset the stream once the response is out when the client is still sending then: it was
  // answered before its body was read.
  bool reset_after_response = false;

  // The response body still to send: the whole plain body, or stream frames not yet taken.
  std::string out;
  std::size_t out_offset = 0;
  bool out_ended = true;  // nothing comes after `out`
  // Woken when `out` has been taken by the session.
  asio::steady_timer space;
  // Woken when the stream closes.
  asio::steady_timer closing;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(core::ipc::IpcStream stream, RouterHandle router, asio::any_io_executor executor)
      : stream_(std::move(stream)),
        router_(std::move(router)),
        executor_(executor),
        wake_(executor) {}
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;
  ~Http2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<base::Result<void>> run(std::string buffered);

 private:
  bool start_session();
  // Hands `bytes` to the session; false (with failure_ set) on a fatal session error.
  bool feed(const char* bytes, std::size_t size);
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  // Lets the writer know that the session may have something to send.
  void notify() { wake_.cancel(); }
  void fail(ErrorChain error) {
    if (!failure_) failure_ = std::move(error);
  }

  void dispatch(const std::shared_ptr<Http2Stream>& stream);
  static asio::awaitable<void> serve_stream(std::shared_ptr<Http2Connection> self,
                                            std::shared_ptr<Http2Stream> stream);
  static asio::awaitable<void> wait_closed(std::shared_ptr<Http2Stream> stream);
  void submit(Http2Stream& stream, const HttpResponse& response, bool head_request);
  void close_stream(Http2Stream& stream);

  Http2Stream* find(std::int32_t id) {
    const auto found = streams_.find(id);
    return found == streams_.end() ? nullptr : found->second.get();
  }

  // nghttp2's callbacks; `user_data` is the connection.
  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                              void* user_data);
  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                       void* user_data);
  static int on_data_chunk(nghttp2_session* session, uint8_t flags, int32_t stream_id,
                           const uint8_t* data, size_t len, void* user_data);
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
  static int on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t error_code,
                             void* user_data);
  static ssize_t read_body(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                           uint32_t* data_flags, nghttp2_data_source* source, void* user_data);

  core::ipc::IpcStream stream_;
  RouterHandle router_;
  asio::any_io_executor executor_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
  // The writer sleeps on it when the session has nothing to send.
  asio::steady_timer wake_;
  bool reading_done_ = false;
  bool ended_ = false;
  std::optional<ErrorChain> failure_;
};

asio::awaitable<base::Result<void>> Http2Connection::run(std::string buffered) {
  if (!start_session()) co_return *failure_;
  if (feed(buffered.data(), buffered.size())) {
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
  for (auto& [id, stream] : streams_) close_stream(*stream);
  streams_.clear();
  stream_.close();
  if (failure_) co_return *failure_;
  co_return base::Result<void>{};
}

bool Http2Connection::start_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) {
    fail(ErrorChain::because("HTTP/2 session could not be created"));
    return false;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  const int created = nghttp2_session_server_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    session_ = nullptr;
    fail(ErrorChain::because("HTTP/2 session could not be created"));
    return false;
  }
  const std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeaderListLimit)},
  }};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  return true;
}

bool Http2Connection::feed(const char* bytes, std::size_t size) {
  const auto used =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes), size);
  notify();
  if (used < 0) {
    fail(ErrorChain::because(
        fmt::format("HTTP/2 session error: {}", nghttp2_strerror(static_cast<int>(used)))));
    return false;
  }
  return true;
}

asio::awaitable<void> Http2Connection::read_loop() {
  std::array<char, kReadChunk> chunk{};
  while (nghttp2_session_want_read(session_) != 0) {
    auto read = stream_.read_some(asio::buffer(chunk));
    auto bounded = base::with_deadline(std::move(read), kIdleLimit);  // g++12 temps
    auto got = co_await std::move(bounded);
    if (!got) {
      // Streams being answered (an event stream between events) keep the connection; a request
      // whose client stopped sending it half-way does not, or a client could hold the
      // connection for ever by opening a stream and going quiet.
      const bool answering = std::any_of(streams_.begin(), streams_.end(),
                                         [](const auto& open) { return open.second->dispatched; });
      if (answering) continue;
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      notify();
      break;
    }
    if (!*got) {
      // An aborted read is the writer having ended the connection first.
      if (got->error() != asio::error::operation_aborted) fail(ErrorChain::from_io(got->error()));
      break;
    }
    if (**got == 0) break;  // the client closed the connection
    if (!feed(chunk.data(), **got)) break;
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
    while (out.size() < kSendBatch) {
      const uint8_t* data = nullptr;
      const auto size = nghttp2_session_mem_send(session_, &data);
      if (size < 0) {
        fail(ErrorChain::because(
            fmt::format("HTTP/2 session error: {}", nghttp2_strerror(static_cast<int>(size)))));
        co_return;
      }
      if (size == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    if (!out.empty()) {
      const std::array<asio::const_buffer, 1> buffers{asio::buffer(out)};
      const auto written = co_await stream_.write_all(buffers);
      if (written.error) {
        // A client that closed while answers were still going out is the usual end.
        if (!reading_done_) fail(ErrorChain::from_io(written.error));
        co_return;
      }
      continue;
    }
    if (reading_done_) co_return;
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      co_return;
    }
    wake_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await wake_.async_wait(kAsTuple);
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
  }
}

void Http2Connection::dispatch(const std::shared_ptr<Http2Stream>& stream) {
  stream->dispatched = true;
  auto task = serve_stream(shared_from_this(), stream);
  auto done = [self = shared_from_this(), stream](std::exception_ptr failure) {
    if (!failure) return;
    // A fault of one request ends only its stream.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      logger()->error("HTTP/2 request failed: {}", error.what());
    } catch (...) {
      logger()->error("HTTP/2 request failed with an unknown exception");
    }
    if (self->ended_ || stream->closed) return;
    nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream->id,
                              NGHTTP2_INTERNAL_ERROR);
    self->notify();
  };
  asio::co_spawn(executor_, std::move(task), std::move(done));
}

asio::awaitable<void> Http2Connection::serve_stream(std::shared_ptr<Http2Connection> self,
                                                    std::shared_ptr<Http2Stream> stream) {
  const bool head_request = stream->request.method == "HEAD";
  auto handling = self->router_->handle(std::move(stream->request));
  HttpResponse response = co_await std::move(handling);
  if (self->ended_ || stream->closed) co_return;
  self->submit(*stream, response, head_request);
  if (!response.stream || head_request || stream->out_ended) co_return;

  // Dropped on every way out, which stops whatever the stream was waiting for.
  std::shared_ptr<EventStream> events = std::move(response.stream);
  for (;;) {
    // The next frame is asked for once the session has taken the previous one, so a client
    // that reads slowly holds the stream back instead of growing a buffer here.
    while (!stream->out.empty() && !stream->closed) {
      stream->space.expires_at(std::chrono::steady_clock::time_point::max());
      co_await stream->space.async_wait(kAsTuple);
    }
    if (self->ended_ || stream->closed) co_return;
    auto frame = events->next_frame();
    auto closed = wait_closed(stream);
    auto raced = base::race_against(std::move(frame), std::move(closed));  // g++12 temps
    auto next = co_await std::move(raced);
    if (!next || self->ended_ || stream->closed) co_return;
    if (!*next) {
      stream->out_ended = true;
    } else {
      stream->out.append(**next);
      if (stream->out.empty()) continue;
    }
    nghttp2_session_resume_data(self->session_, stream->id);
    self->notify();
    if (stream->out_ended) co_return;
  }
}

asio::awaitable<void> Http2Connection::wait_closed(std::shared_ptr<Http2Stream> stream) {
  if (stream->closed) co_return;
  stream->closing.expires_at(std::chrono::steady_clock::time_point::max());
  co_await stream->closing.async_wait(kAsTuple);
}

void Http2Connection::submit(Http2Stream& stream, const HttpResponse& response, bool head_request) {
  if (response.status < 200) {
    // Neither interim answers nor protocol switches exist in HTTP/2.
    logger()->debug("HTTP/2 stream {} reset: the response has status {}", stream.id,
                    response.status);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    notify();
    return;
  }
  const bool body_allowed = response.status != 204 && response.status != 304;
  const bool streamed = body_allowed && response.stream != nullptr;

  // nghttp2 copies names and values when the response is submitted.
  std::vector<std::string> names;
  names.reserve(response.headers.size());
  std::vector<nghttp2_nv> fields;
  fields.reserve(response.headers.size() + 2);
  const std::string status = std::to_string(response.status);
  auto add = [&fields](std::string_view name, std::string_view value) {
    fields.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
                      const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),
                      name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", status);
  for (const HttpHeader& header : response.headers) {
    if (left_out_of_http2(header.name)) continue;
    names.push_back(lower_case(header.name));
    add(names.back(), header.value);
  }
  const std::string length = std::to_string(response.body.size());
  if (body_allowed && !streamed) add("content-length", length);
  // A streamed body of a size the handler announced (a file download) keeps its content-length,
  // on HEAD too, so the client learns the size before the first byte.
  const std::optional<std::string_view> announced = response.header("content-length");
  if (streamed && announced) add("content-length", *announced);

  stream.out.clear();
  stream.out_offset = 0;
  stream.out_ended = true;
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;
  provider.source.ptr = &stream;
  const bool has_data = body_allowed && !head_request && (streamed || !response.body.empty());
  if (has_data) {
    stream.out = response.body;
    stream.out_ended = !streamed;
  }
  const int submitted = nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(),
                                                has_data ? &provider : nullptr);
  if (submitted != 0) {
    logger()->debug("HTTP/2 stream {}: response not submitted: {}", stream.id,
                    nghttp2_strerror(submitted));
    stream.out_ended = true;
  }
  notify();
}

void Http2Connection::close_stream(Http2Stream& stream) {
  stream.closed = true;
  stream.out.clear();
  stream.space.cancel();
  stream.closing.cancel();
}

int Http2Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                      void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* self = static_cast<Http2Connection*>(user_data);
  auto stream = std::make_shared<Http2Stream>(frame->hd.stream_id, self->executor_);
  stream->request.version = HttpVersion::Http2;
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
  self->streams_[frame->hd.stream_id] = std::move(stream);
  return 0;
}

int Http2Connection::on_header(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                               const uint8_t* name, size_t namelen, const uint8_t* value,
                               size_t valuelen, uint8_t /*flags*/, void* user_data) {
  // Trailers are not part of the request the router sees.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* self = static_cast<Http2Connection*>(user_data);
  Http2Stream* stream = self->find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  stream->header_bytes += namelen + valuelen + 32;
  if (stream->header_bytes > kHeaderListLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::string_view field(reinterpret_cast<const char*>(name), namelen);
  std::string text(reinterpret_cast<const char*>(value), valuelen);
  HttpRequest& request = stream->request;
  if (field == ":method") {
    request.method = std::move(text);
  } else if (field == ":path") {
    request.target = std::move(text);
  } else if (field == ":authority") {
    request.headers.push_back({"host", std::move(text)});
  } else if (!field.starts_with(':')) {
    request.headers.push_back({std::string(field), std::move(text)});
  }
  return 0;
}

int Http2Connection::on_data_chunk(nghttp2_session* /*session*/, uint8_t /*flags*/,
                                   int32_t stream_id, const uint8_t* data, size_t len,
                                   void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  const auto found = self->streams_.find(stream_id);
  if (found == self->streams_.end() || found->second->dispatched) return 0;
  Http2Stream& stream = *found->second;
  std::string& body = stream.request.body;
  const std::size_t room = kApiBodyLimit - body.size();
  body.append(reinterpret_cast<const char*>(data), std::min(len, room));
  if (len > room) {
    // The body went past the limit without a content-length that said so: the router gets what
    // fits, flagged, and the rest is dropped as it comes.
    stream.request.body_too_large = true;
    stream.reset_after_response = true;
    self->dispatch(found->second);
  }
  return 0;
}

int Http2Connection::on_frame_recv(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                                   void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  const auto found = self->streams_.find(frame->hd.stream_id);
  if (found == self->streams_.end()) return 0;
  const auto& stream = found->second;
  const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (ends) stream->remote_closed = true;
  if (stream->dispatched) return 0;

  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    const auto length = stream->request.header("content-length");
    std::uint64_t announced = 0;
    if (length &&
        std::from_chars(length->data(), length->data() + length->size(), announced).ec ==
            std::errc() &&
        announced > kApiBodyLimit) {
      // Answered at once, outside everything the router does.
      stream->dispatched = true;
      stream->reset_after_response = !ends;
      self->submit(*stream, body_limit_response(), false);
      return 0;
    }
  }
  if (ends) self->dispatch(stream);
  return 0;
}

int Http2Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame,
                                   void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  auto* self = static_cast<Http2Connection*>(user_data);
  Http2Stream* stream = self->find(frame->hd.stream_id);
  if (stream == nullptr || !stream->reset_after_response || stream->remote_closed) return 0;
  // The client is still sending a body nobody will read: tell it to stop.
  nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
  return 0;
}

int Http2Connection::on_stream_close(nghttp2_session* /*session*/, int32_t stream_id,
                                     uint32_t /*error_code*/, void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  const auto found = self->streams_.find(stream_id);
  if (found == self->streams_.end()) return 0;
  self->close_stream(*found->second);
  self->streams_.erase(found);
  return 0;
}

ssize_t Http2Connection::read_body(nghttp2_session* /*session*/, int32_t /*stream_id*/,
                                   uint8_t* buf, size_t length, uint32_t* data_flags,
                                   nghttp2_data_source* source, void* /*user_data*/) {
  auto* stream = static_cast<Http2Stream*>(source->ptr);
  const std::size_t left = stream->out.size() - stream->out_offset;
  const std::size_t taken = std::min(length, left);
  if (taken > 0) std::memcpy(buf, stream->out.data() + stream->out_offset, taken);
  stream->out_offset += taken;
  if (stream->out_offset == stream->out.size()) {
    stream->out.clear();
    stream->out_offset = 0;
    stream->space.cancel();
    if (stream->out_ended) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (taken == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(taken);
}

}  // namespace

asio::awaitable<base::Result<void>> serve_http2(core::ipc::IpcStream stream, std::string buffered,
                                                RouterHandle router) {
  const auto executor = co_await asio::this_coro::executor;
  auto connection =
      std::make_shared<Http2Connection>(std::move(stream), std::move(router), executor);
  auto serving = connection->run(std::move(buffered));
  co_return co_await std::move(serving);
}

}  // namespace halvex::api
