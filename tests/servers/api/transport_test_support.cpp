/*
 * Gives the transport tests both ends of a connection: a router whose answers are fixed by the
 * request path, and an HTTP/2 client driven from the test's own coroutine. The router and the
 * streams and take-overs it hands out share one Probe, whose flags and timers the test reads or
 * waits on. On the client side, requests and resets are only queued in the nghttp2 session until a
 * flush writes them. Bytes read are fed back to the session, whose callbacks fill the response map
 * that the test's predicate looks at.
 */
#include "servers/api/transport_test_support.hpp"

#include "base/asio/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <utility>

namespace halvex::api::transport_test {

namespace asio = boost::asio;

namespace {

// Errors come back as a tuple element instead of being thrown, so a cancelled timer is an ordinary
// wake-up and a failed write can become false.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

class ScriptedEvents : public EventStream {
 public:
  ScriptedEvents(std::shared_ptr<Probe> probe, bool ends) : probe_(std::move(probe)), ends_(ends) {}
  // The flag goes first: wait_for_drop trusts the flag and not the wake-up, so it must be set when
  // the cancelled wait resumes.
  ~ScriptedEvents() override {
    probe_->stream_dropped = true;
    probe_->dropped.cancel();
  }

  asio::awaitable<std::optional<std::string>> next_frame() override {
    if (!frames_.empty()) {
      std::string frame = std::move(frames_.front());
      frames_.pop_front();
      co_return frame;
    }
    if (ends_) co_return std::nullopt;
    // A timer set to the latest time point does not expire, so the stream stays open and silent
    // until the coroutine is cancelled or destroyed.
    asio::steady_timer never(co_await asio::this_coro::executor,
                             std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(kAsTuple);
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<Probe> probe_;
  bool ends_;
  std::deque<std::string> frames_{"data: one\n\n", "", "data: two\n\n"};
};

class RecordingUpgrade : public ConnectionUpgrade {
 public:
  explicit RecordingUpgrade(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}

  // The probe is written before the socket, so the take-over shows even if the peer has gone.
  // `written` has to be a named local because asio::buffer only points at it.
  asio::awaitable<void> run(asio::ip::tcp::socket socket, std::string buffered, HttpRequest request,
                            std::vector<HttpHeader> response_headers,
                            host::ClientWaitLimits /*limits*/) override {
    const std::string said = fmt::format("upgraded {} {}", request.target, response_headers.size());
    probe_->upgraded = said;
    const std::string written = said + buffered;
    co_await asio::async_write(socket, asio::buffer(written), kAsTuple);
  }

 private:
  std::shared_ptr<Probe> probe_;
};

class EchoRouter : public ApiRouter {
 public:
  explicit EchoRouter(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}

  const std::string& family_id() const override { return family_; }

  // Counts the request before looking at the path, so one still held in /wait is already counted.
  asio::awaitable<HttpResponse> handle(HttpRequest request) const override {
    ++probe_->router_calls;
    const std::string_view path = request.path();
    if (path == "/stream" || path == "/stream-end") {
      HttpResponse response = HttpResponse::empty(200);
      response.add_header("content-type", "text/event-stream");
      response.add_header("cache-control", "no-cache");
      response.stream = std::make_shared<ScriptedEvents>(probe_, path == "/stream-end");
      co_return response;
    }
    if (path == "/stream-sized" || path == "/stream-short") {
      // The frames of /stream-end (22 bytes) under an announced size: right, or 8 bytes too many.
      HttpResponse response = HttpResponse::empty(200);
      response.add_header("content-type", "application/octet-stream");
      response.add_header("content-length", path == "/stream-sized" ? "22" : "30");
      response.stream = std::make_shared<ScriptedEvents>(probe_, true);
      co_return response;
    }
    if (path == "/upgrade") {
      HttpResponse response = HttpResponse::empty(101);
      response.add_header("upgrade", "websocket");
      response.add_header("connection", "upgrade");
      response.upgrade = std::make_shared<RecordingUpgrade>(probe_);
      co_return response;
    }
    // The flag covers a /release handled earlier, after which /wait answers at once. The timer
    // covers the other order: it is set never to expire, and the cancel in /release ends the wait.
    if (path == "/wait" && !probe_->released) {
      probe_->release.expires_at(std::chrono::steady_clock::time_point::max());
      co_await probe_->release.async_wait(kAsTuple);
    }
    if (path == "/release") {
      probe_->released = true;
      probe_->release.cancel();
    }
    co_return HttpResponse::text(
        200, echo_text(request.method, request.target, version_text(request.version),
                       request.header("host").value_or("-"), request.body.size(),
                       request.body_too_large));
  }

 private:
  std::string family_ = "echo";
  std::shared_ptr<Probe> probe_;
};

}  // namespace

RouterHandle echo_router(std::shared_ptr<Probe> probe) {
  return std::make_shared<const EchoRouter>(std::move(probe));
}

std::string echo_text(std::string_view method, std::string_view target, std::string_view version,
                      std::string_view host, std::size_t body_bytes, bool too_large) {
  return fmt::format("{} {} {} host={} bytes={} too_large={}", method, target, version, host,
                     body_bytes, too_large ? 1 : 0);
}

// The end time is fixed once, so an early wake-up does not lengthen the wait. With a limit of 5 s
// and a drop after 2 s, the stream's destructor cancels the timer, the loop sees the flag and the
// result is true.
asio::awaitable<bool> wait_for_drop(std::shared_ptr<Probe> probe, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!probe->stream_dropped && std::chrono::steady_clock::now() < until) {
    probe->dropped.expires_at(until);
    co_await probe->dropped.async_wait(kAsTuple);
  }
  co_return probe->stream_dropped;
}

// The comparison is exact, so `name` must be lower case, as HTTP/2 field names are on the wire;
// the first match wins.
std::optional<std::string> Http2Client::Response::header(std::string_view name) const {
  for (const HttpHeader& field : headers) {
    if (field.name == name) return field.value;
  }
  return std::nullopt;
}

Http2Client::Http2Client(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  const int created = nghttp2_session_client_new(&session_, callbacks, this);
  // nghttp2 has copied the callbacks into the session by now. Freeing them before the check keeps
  // a failed creation from leaking them.
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) throw std::runtime_error("nghttp2 client session");
  // An HTTP/2 client has to open with a SETTINGS frame, even an empty one; this one leaves with
  // the first flush.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

Http2Client::~Http2Client() { nghttp2_session_del(session_); }

std::int32_t Http2Client::request(std::string method, std::string path,
                                  std::vector<HttpHeader> headers, Body kind, std::string body) {
  std::vector<nghttp2_nv> fields;
  // Stores bare pointers, so the pseudo-header texts below are named locals and not temporaries.
  // nghttp2 copies names and values while submitting, so they need not live longer than this call.
  auto add = [&fields](const std::string& name, const std::string& value) {
    fields.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  const std::string method_name = ":method", path_name = ":path", scheme_name = ":scheme",
                    authority_name = ":authority", scheme = "http", authority = "api.test";
  add(method_name, method);
  add(path_name, path);
  add(scheme_name, scheme);
  add(authority_name, authority);
  for (const HttpHeader& header : headers) add(header.name, header.value);

  // nghttp2 keeps the raw pointer and reads the body during later flushes. On the heap, the object
  // keeps its address when its owner moves into the map.
  auto outgoing = std::make_unique<Outgoing>();
  outgoing->body = std::move(body);
  outgoing->held = kind == Body::Held;
  nghttp2_data_provider provider{};
  provider.source.ptr = outgoing.get();
  provider.read_callback = read_body;
  // Without a provider the HEADERS frame itself carries END_STREAM; with one, the end comes from
  // read_body.
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(),
                                                 kind == Body::None ? nullptr : &provider, this);
  if (id < 0) throw std::runtime_error("nghttp2_submit_request");
  outgoing_[id] = std::move(outgoing);
  responses_[id];
  return id;
}

void Http2Client::reset(std::int32_t stream) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
}

// A block from nghttp2_session_mem_send is valid only until the next call, so it is written in
// full before the loop asks for another.
asio::awaitable<bool> Http2Client::flush() {
  for (;;) {
    const uint8_t* data = nullptr;
    const auto size = nghttp2_session_mem_send(session_, &data);
    if (size < 0) co_return false;
    if (size == 0) co_return true;
    std::size_t start = 0;
    // Applies once, to the first block longer than the split: with a split of 10 and a block of 24
    // bytes, 10 go out and the other 14 follow after 20 ms.
    if (split_first_ > 0 && split_first_ < static_cast<std::size_t>(size)) {
      auto [error, written] =
          co_await asio::async_write(socket_, asio::buffer(data, split_first_), kAsTuple);
      if (error) co_return false;
      start = split_first_;
      split_first_ = 0;
      asio::steady_timer pause(socket_.get_executor(), std::chrono::milliseconds(20));
      co_await pause.async_wait(kAsTuple);
    }
    auto [error, written] = co_await asio::async_write(
        socket_, asio::buffer(data + start, static_cast<std::size_t>(size) - start), kAsTuple);
    if (error) co_return false;
  }
}

// Each round flushes first, because frames just received may have queued replies, such as a
// SETTINGS acknowledgement, that the peer waits for. `done` is tested before reading, so a
// condition that already holds needs no more bytes.
asio::awaitable<bool> Http2Client::run_until(std::function<bool()> done) {
  std::array<char, 16384> chunk{};
  for (;;) {
    if (!co_await flush()) co_return false;
    if (done()) co_return true;
    auto read = socket_.async_read_some(asio::buffer(chunk), kAsTuple);
    auto bounded = base::with_deadline(std::move(read), std::chrono::seconds(10));
    auto got = co_await std::move(bounded);
    if (!got) co_return false;
    auto [error, size] = *got;
    if (error || size == 0) co_return false;
    // The callbacks run inside this call, so the responses are up to date when `done` is next
    // tested.
    const auto used =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(chunk.data()), size);
    if (used < 0) co_return false;
  }
}

int Http2Client::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                           size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                           void* user_data) {
  auto* self = static_cast<Http2Client*>(user_data);
  Response& response = self->responses_[frame->hd.stream_id];
  std::string field(reinterpret_cast<const char*>(name), namelen);
  std::string text(reinterpret_cast<const char*>(value), valuelen);
  if (field == ":status") {
    response.status = std::move(text);
  } else {
    response.headers.push_back({std::move(field), std::move(text)});
  }
  return 0;
}

int Http2Client::on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                               size_t len, void* user_data) {
  auto* self = static_cast<Http2Client*>(user_data);
  self->responses_[stream_id].body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

// END_STREAM comes on HEADERS when there is no body, otherwise on the last DATA frame, whose bytes
// have been appended by then.
int Http2Client::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<Http2Client*>(user_data);
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    self->responses_[frame->hd.stream_id].ended = true;
  }
  return 0;
}

// A reset stream is closed with its error code but need not have ended, so the two flags are kept
// apart.
int Http2Client::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                                 void* user_data) {
  auto* self = static_cast<Http2Client*>(user_data);
  Response& response = self->responses_[stream_id];
  response.closed = true;
  response.close_code = error_code;
  return 0;
}

// Hands out at most `length` bytes a call: for a body of 20000 and a length of 16384, the first
// call copies 16384, the second 3616 with EOF. An empty body gives 0 bytes and EOF at once. A
// deferred body is asked for again only after a resume, which this client does not issue.
ssize_t Http2Client::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                               uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* outgoing = static_cast<Outgoing*>(source->ptr);
  if (outgoing->held) return NGHTTP2_ERR_DEFERRED;
  const std::size_t taken = std::min(length, outgoing->body.size() - outgoing->offset);
  std::memcpy(buf, outgoing->body.data() + outgoing->offset, taken);
  outgoing->offset += taken;
  if (outgoing->offset == outgoing->body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(taken);
}

}  // namespace halvex::api::transport_test
