/*
 * Runs the server side of HTTP/2 over byte strings, with nghttp2 keeping the protocol state. Bytes
 * given to receive trigger the callbacks, which build a Stream per request and hand it over
 * through dispatch once it is whole or too large. The answer comes back through respond, and
 * submit leaves its body in the Stream, where read_body fetches it while take_output runs. Streams
 * live in one map from their first HEADERS until nghttp2 closes them, so calls that look up an id
 * closed meanwhile do nothing. start must succeed before bytes are exchanged.
 */
#include "servers/api/internal/http2_session.hpp"

#include "base/ascii_case.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace halvex::api::http2 {

using base::ErrorChain;

namespace {

std::shared_ptr<spdlog::logger> http2_session_logger() {
  return base::module_logger(base::log_targets::kApiTransport);
}

ErrorChain session_error(long code) {
  return ErrorChain::because(
      fmt::format("HTTP/2 session error: {}", nghttp2_strerror(static_cast<int>(code))));
}

// Headers that have no place in an HTTP/2 response (they belong to one HTTP/1.1 connection), and
// the one the session sets itself.
bool left_out_of_http2(std::string_view name) {
  // content-length is dropped here because submit adds its own; copying the handler's as well
  // would send the field twice.
  for (const std::string_view banned : {"connection", "keep-alive", "proxy-connection",
                                        "transfer-encoding", "upgrade", "content-length"}) {
    if (boost::algorithm::iequals(name, banned)) return true;
  }
  return false;
}

}  // namespace

// What the session keeps of one open stream.
struct Session::Stream {
  explicit Stream(std::int32_t stream_id) : id(stream_id) {}

  std::int32_t id;
  // Taken when the request's HEADERS begin; refuse_unfinished measures the age of an incomplete
  // request from it.
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  HttpRequest request;
  std::size_t header_bytes = 0;
  bool dispatched = false;     // answered, or handed to the connection
  bool remote_closed = false;  // the client has ended its side
  // Reset the stream once the response is out when the client is still sending then: it was
  // answered before its body was read.
  bool reset_after_response = false;

  // The response body still to send: the whole plain body, or stream frames not yet taken.
  std::string out;
  // How much of `out` read_body has already handed over; never beyond out.size(), and back to 0
  // when `out` is emptied.
  std::size_t out_offset = 0;
  bool out_ended = true;  // nothing comes after `out`
};

struct Session::Callbacks {
  // `user_data` is the `this` that start gave to nghttp2, so the Session must stay at one address
  // for as long as its nghttp2 session lives.
  static Session& of(void* user_data) { return *static_cast<Session*>(user_data); }

  static int on_begin_headers(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                              void* user_data) {
    // Trailers also arrive as HEADERS, but with another category; without this check they would
    // replace the stream that is still collecting its request.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_unique<Stream>(frame->hd.stream_id);
    stream->request.version = HttpVersion::Http2;
    // The map owns the Stream through a pointer, so its address stays fixed while other streams
    // come and go; submit relies on that.
    of(user_data).streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                       const uint8_t* name, size_t namelen, const uint8_t* value, size_t valuelen,
                       uint8_t /*flags*/, void* user_data) {
    // Trailers are not part of the request the router sees.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* stream = of(user_data).find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    // Counted per field: ":method" with "GET" adds 7 + 3 + 32 = 42. The sum runs over the whole
    // block, pseudo-headers included.
    stream->header_bytes += namelen + valuelen + 32;
    // This return value fails the one stream and leaves the connection and its other streams
    // running.
    if (stream->header_bytes > kHeaderListLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view field(reinterpret_cast<const char*>(name), namelen);
    std::string text(reinterpret_cast<const char*>(value), valuelen);
    HttpRequest& request = stream->request;
    if (field == ":method") {
      request.method = std::move(text);
    } else if (field == ":path") {
      request.target = std::move(text);
    } else if (field == ":authority") {
      // Stored as "host" so that the request looks the same as one from HTTP/1.1. Pseudo-headers
      // not named here, such as :scheme, are left out.
      request.headers.push_back({"host", std::move(text)});
    } else if (!field.starts_with(':')) {
      request.headers.push_back({std::string(field), std::move(text)});
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* /*session*/, uint8_t /*flags*/, int32_t stream_id,
                           const uint8_t* data, size_t len, void* user_data) {
    Session& self = of(user_data);
    Stream* stream = self.find(stream_id);
    // After dispatch the request has been moved away, so late chunks must not touch its body.
    if (stream == nullptr || stream->dispatched) return 0;
    std::string& body = stream->request.body;
    // Cannot wrap around, since the body never grows past the limit. With a limit of 10, 8 bytes
    // held and a chunk of 5, room is 2: two bytes are kept, three dropped and the request is
    // flagged. A chunk that fits exactly is not flagged.
    const std::size_t room = self.body_limit_ - body.size();
    body.append(reinterpret_cast<const char*>(data), std::min(len, room));
    if (len > room) {
      // The body went past the limit without a content-length that said so: the router gets
      // what fits, flagged, and the rest is dropped as it comes.
      stream->request.body_too_large = true;
      stream->reset_after_response = true;
      self.dispatch(*stream);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                           void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Session& self = of(user_data);
    Stream* stream = self.find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    // Recorded before the dispatched check, so that an early answered stream whose client has
    // finished meanwhile is not reset by on_frame_send.
    if (ends) stream->remote_closed = true;
    if (stream->dispatched) return 0;

    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      const auto length = stream->request.header("content-length");
      std::uint64_t announced = 0;
      // A missing length, or one that does not parse, is not refused here; on_data_chunk still
      // counts the bytes that really arrive.
      if (length &&
          std::from_chars(length->data(), length->data() + length->size(), announced).ec ==
              std::errc() &&
          announced > self.body_limit_) {
        // Answered at once, outside everything the router does.
        stream->dispatched = true;
        stream->reset_after_response = !ends;
        self.submit(*stream, body_limit_response(), false);
        return 0;
      }
    }
    // Reached for a request without a body, for its last DATA frame and for trailers that end it.
    // The dispatched check above keeps a request already cut by on_data_chunk from being handed
    // over twice.
    if (ends) self.dispatch(*stream);
    return 0;
  }

  // Waits for the frame that carries END_STREAM, because a reset sent earlier would cut off the
  // response itself.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    Stream* stream = of(user_data).find(frame->hd.stream_id);
    if (stream == nullptr || !stream->reset_after_response || stream->remote_closed) return 0;
    // The client is still sending a body nobody will read: tell it to stop.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int on_stream_close(nghttp2_session* /*session*/, int32_t stream_id,
                             uint32_t /*error_code*/, void* user_data) {
    Session& self = of(user_data);
    const auto found = self.streams_.find(stream_id);
    if (found == self.streams_.end()) return 0;
    // Erased before the event goes out, so is_open is already false when the connection hears of
    // it. The Stream is destroyed here, and pointers from find end with it.
    self.streams_.erase(found);
    self.events_.stream_closed(stream_id);
    return 0;
  }

  // Called by nghttp2 whenever it can send more of a body, with `length` as the most it takes now.
  // For a streamed body holding 3 bytes, the first call returns 3 and empties `out`; the next
  // finds nothing and defers.
  static ssize_t read_body(nghttp2_session* /*session*/, int32_t /*stream_id*/, uint8_t* buf,
                           size_t length, uint32_t* data_flags, nghttp2_data_source* source,
                           void* user_data) {
    auto* stream = static_cast<Stream*>(source->ptr);
    const std::size_t left = stream->out.size() - stream->out_offset;
    const std::size_t taken = std::min(length, left);
    if (taken > 0) std::memcpy(buf, stream->out.data() + stream->out_offset, taken);
    stream->out_offset += taken;
    // The end is flagged together with the last bytes when nothing follows them. Otherwise the
    // connection is told that it may queue the next frame.
    if (stream->out_offset == stream->out.size()) {
      stream->out.clear();
      stream->out_offset = 0;
      of(user_data).events_.body_taken(stream->id);
      if (stream->out_ended) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (taken == 0) {
        // Parks the body until queue_body or end_body resumes it. Returning 0 without the end flag
        // would not tell nghttp2 to wait.
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(taken);
  }
};

Session::Session(SessionEvents& events, std::size_t body_limit)
    : events_(events), body_limit_(body_limit) {}

Session::~Session() {
  // Before the streams, which the session's pending answers point into.
  if (session_ != nullptr) nghttp2_session_del(session_);
}

base::Result<void> Session::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) {
    return ErrorChain::because("HTTP/2 session could not be created");
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::on_stream_close);
  const int created = nghttp2_session_server_new(&session_, callbacks, this);
  // nghttp2 has copied the callbacks into the session, so the table is freed whether or not the
  // creation worked.
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    // Keeps the destructor from deleting a session that was never made.
    session_ = nullptr;
    return ErrorChain::because("HTTP/2 session could not be created");
  }
  const std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeaderListLimit)},
  }};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  return {};
}

// Only a negative result matters: nghttp2 stops short of the input only when a callback pauses it,
// and none here does. Requests may be handed over before this returns.
base::Result<void> Session::receive(std::string_view bytes) {
  const auto used = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (used < 0) return session_error(used);
  return {};
}

base::Result<void> Session::take_output(std::string& out, std::size_t batch) {
  // `batch` is checked before each piece, so the last piece may carry `out` past it.
  while (out.size() < batch) {
    const uint8_t* data = nullptr;
    const auto size = nghttp2_session_mem_send(session_, &data);
    if (size < 0) return session_error(size);
    if (size == 0) break;
    // Copied at once, because nghttp2 keeps `data` valid only until its next send call.
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  }
  return {};
}

bool Session::wants_read() const { return nghttp2_session_want_read(session_) != 0; }

bool Session::wants_write() const { return nghttp2_session_want_write(session_) != 0; }

void Session::terminate() { nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR); }

bool Session::answering() const {
  return std::any_of(streams_.begin(), streams_.end(),
                     [](const auto& entry) { return entry.second->dispatched; });
}

// The resets are only queued here. The streams leave the map when take_output sends them and
// on_stream_close runs, so the loop's iterators stay valid.
void Session::refuse_unfinished(std::chrono::steady_clock::time_point began_before) {
  for (const auto& [id, stream] : streams_) {
    if (!stream->dispatched && stream->began < began_before) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
  }
}

Session::Stream* Session::find(std::int32_t id) const {
  const auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : found->second.get();
}

// The flag is set before the request is moved out, and from then on no callback reads or extends
// `request`.
void Session::dispatch(Stream& stream) {
  stream.dispatched = true;
  events_.request_ready(stream.id, std::move(stream.request));
}

// submit leaves out_ended true for a plain body, a HEAD request, a reset or a failed submission,
// so only a streamed body that really started gives true.
bool Session::respond(std::int32_t id, const HttpResponse& response, bool head_request) {
  Stream* stream = find(id);
  if (stream == nullptr) return false;
  submit(*stream, response, head_request);
  return !stream->out_ended;
}

// read_body clears `out` only once all of it is taken, so a partly sent body still counts as
// pending.
bool Session::body_pending(std::int32_t id) const {
  const Stream* stream = find(id);
  return stream != nullptr && !stream->out.empty();
}

// Resuming wakes a body that read_body had deferred; without it the new bytes would stay in `out`
// unsent.
void Session::queue_body(std::int32_t id, std::string_view bytes) {
  Stream* stream = find(id);
  if (stream == nullptr || stream->out_ended || bytes.empty()) return;
  stream->out.append(bytes);
  nghttp2_session_resume_data(session_, id);
}

// Bytes still in `out` go first and the end is flagged with the last of them. If `out` is already
// empty, the resumed read_body sends just the end.
void Session::end_body(std::int32_t id) {
  Stream* stream = find(id);
  if (stream == nullptr || stream->out_ended) return;
  stream->out_ended = true;
  nghttp2_session_resume_data(session_, id);
}

void Session::reset(std::int32_t id) {
  if (find(id) == nullptr) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
}

void Session::submit(Stream& stream, const HttpResponse& response, bool head_request) {
  if (response.status < 200) {
    // Neither interim answers nor protocol switches exist in HTTP/2.
    http2_session_logger()->debug("HTTP/2 stream {} reset: the response has status {}", stream.id,
                                  response.status);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  const bool body_allowed = response.status != 204 && response.status != 304;
  const bool streamed = body_allowed && response.stream != nullptr;

  // nghttp2 copies names and values when the response is submitted.
  std::vector<std::string> names;
  // Needed for correctness, not only speed: `fields` points into these strings, and a growing
  // vector would move them and leave the pointers dangling.
  names.reserve(response.headers.size());
  std::vector<nghttp2_nv> fields;
  fields.reserve(response.headers.size() + 2);
  const std::string status = std::to_string(response.status);
  auto add = [&fields](std::string_view name, std::string_view value) {
    fields.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
                      const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),
                      name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  // HTTP/2 requires pseudo-headers to come before the ordinary fields.
  add(":status", status);
  for (const HttpHeader& header : response.headers) {
    if (left_out_of_http2(header.name)) continue;
    // HTTP/2 field names must be lower case, whatever case the handler used.
    names.push_back(base::ascii_lower(header.name));
    add(names.back(), header.value);
  }
  const std::string length = std::to_string(response.body.size());
  // Uses the body's size even for HEAD, whose answer then states the length without sending the
  // bytes. 204 and 304 get no length.
  if (body_allowed && !streamed) add("content-length", length);
  // A streamed body of a size the handler announced (a file download) keeps its content-length,
  // on HEAD too, so the client learns the size before the first byte.
  const std::optional<std::string_view> announced = response.header("content-length");
  if (streamed && announced) add("content-length", *announced);

  stream.out.clear();
  stream.out_offset = 0;
  stream.out_ended = true;
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::read_body;
  // nghttp2 keeps this pointer until the body is sent or the stream closes, so the Stream must not
  // be freed earlier.
  provider.source.ptr = &stream;
  // Without a provider nghttp2 ends the stream with the HEADERS frame, which covers HEAD, 204, 304
  // and an empty plain body.
  const bool has_data = body_allowed && !head_request && (streamed || !response.body.empty());
  if (has_data) {
    // A copy, so `response` need not outlive this call. A streamed response may start with some
    // body bytes and stays open for queue_body.
    stream.out = response.body;
    stream.out_ended = !streamed;
  }
  const int submitted = nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(),
                                                has_data ? &provider : nullptr);
  if (submitted != 0) {
    http2_session_logger()->debug("HTTP/2 stream {}: response not submitted: {}", stream.id,
                                  nghttp2_strerror(submitted));
    // Marks the body as finished, so respond returns false and later queue_body calls are ignored.
    stream.out_ended = true;
  }
}

}  // namespace halvex::api::http2
