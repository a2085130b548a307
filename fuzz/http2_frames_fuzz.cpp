// Any byte string as what a client sends on an HTTP/2 connection after its preface: the server
// session takes it one client frame at a time (SETTINGS, HEADERS with HPACK and CONTINUATION,
// DATA past the body bound, WINDOW_UPDATE, RST_STREAM, GOAWAY, PING, PRIORITY, frames of any
// length), and between frames a stub router answers the requests it completed: plain bodies,
// HEAD, 204, a refused 101, a failed answer, an event stream fed frame by frame, one never
// answered. Every request handed over has a method, a target and a body within the bound; what
// the session sends back is a sequence of well-formed frames whose header blocks decode, whose
// responses start with a status and whose complete bodies match their content-length.
#include "servers/api/first_bytes.hpp"
#include "servers/api/internal/http2_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <nghttp2/nghttp2.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api = halvex::api;
namespace http2 = halvex::api::http2;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

namespace {

// Small, so that bodies past it fit in a fuzz input; the server uses the same code with 1 MiB.
constexpr std::size_t kFuzzBodyLimit = 4096;
// Frames one streamed answer is given before it ends.
constexpr int kStreamFrames = 3;
// Rounds of answering and sending after the input has ended (a streamed answer needs a few).
constexpr int kClosingRounds = 8;

#define H2_CHECK(condition) \
  if (!(condition)) std::abort()

// The frame of an event stream is never asked for here: the stub queues the body itself.
class SilentEventStream : public api::EventStream {
 public:
  boost::asio::awaitable<std::optional<std::string>> next_frame() override {
    co_return std::nullopt;
  }
};

// The router's stand-in: what the session hands over, checked, and answered between frames.
class StubRouter : public http2::SessionEvents {
 public:
  void request_ready(std::int32_t stream, api::HttpRequest request) override {
    H2_CHECK(stream > 0 && stream % 2 == 1);
    // Stream ids are never used twice, and a stream is handed over once.
    H2_CHECK(!closed_.contains(stream));
    H2_CHECK(handed_.insert(stream).second);
    H2_CHECK(request.version == api::HttpVersion::Http2);
    H2_CHECK(!request.method.empty());
    // CONNECT names an authority and no path; every other request has a path.
    H2_CHECK(!request.target.empty() || request.method == "CONNECT");
    H2_CHECK(request.body.size() <= kFuzzBodyLimit);
    if (request.body_too_large) {
      H2_CHECK(request.body.size() == kFuzzBodyLimit);
    } else if (const auto length = request.header("content-length")) {
      // A complete body is as long as it was announced.
      std::uint64_t announced = 0;
      const auto parsed =
          std::from_chars(length->data(), length->data() + length->size(), announced);
      if (parsed.ec == std::errc() && parsed.ptr == length->data() + length->size()) {
        H2_CHECK(announced == request.body.size());
      }
    }
    for (const api::HttpHeader& header : request.headers) H2_CHECK(!header.name.starts_with(':'));
    // Streams are bounded: no more are being answered at once than the session allows.
    H2_CHECK(++answering_ <= http2::kMaxConcurrentStreams);
    if (request.method == "HEAD") heads_.insert(stream);
    waiting_.emplace_back(stream, std::move(request));
  }

  void body_taken(std::int32_t stream) override { H2_CHECK(!closed_.contains(stream)); }

  void stream_closed(std::int32_t stream) override {
    H2_CHECK(closed_.insert(stream).second);
    if (handed_.contains(stream)) --answering_;
    streaming_.erase(stream);
  }

  // Answers what was handed over since the last call, and feeds the event streams a frame each.
  void answer(http2::Session& session) {
    std::vector<std::pair<std::int32_t, api::HttpRequest>> waiting;
    waiting.swap(waiting_);
    for (auto& [stream, request] : waiting) answer_one(session, stream, request);
    for (auto& [stream, sent] : streaming_) {
      H2_CHECK(session.is_open(stream));
      if (sent < 0 || session.body_pending(stream)) continue;
      if (sent == kStreamFrames) {
        session.end_body(stream);
        sent = -1;
      } else {
        session.queue_body(stream, "data: " + std::to_string(sent) + "\n\n");
        ++sent;
      }
    }
  }

  bool is_head(std::int32_t stream) const { return heads_.contains(stream); }

 private:
  void answer_one(http2::Session& session, std::int32_t stream, const api::HttpRequest& request) {
    const std::string_view path = request.path();
    const bool head = request.method == "HEAD";
    api::HttpResponse response;
    if (path.starts_with("/wait")) return;  // answered never, like a stream held open
    if (path.starts_with("/fail")) {
      session.reset(stream);
      return;
    }
    if (path.starts_with("/stream")) {
      response = api::HttpResponse::empty(200);
      response.add_header("content-type", "text/event-stream");
      response.stream = std::make_shared<SilentEventStream>();
    } else if (path.starts_with("/upgrade")) {
      response = api::HttpResponse::empty(101);
      response.add_header("upgrade", "websocket");
    } else if (path.starts_with("/empty")) {
      response = api::HttpResponse::empty(204);
    } else {
      response = api::HttpResponse::text(200, request.method + " " + request.target + " " +
                                                  std::to_string(request.body.size()) +
                                                  (request.body_too_large ? " too large" : ""));
      // Headers of one HTTP/1.1 connection never go out on HTTP/2; names go out in lower case.
      response.add_header("Connection", "close");
      response.add_header("X-Echo-Host", std::string(request.header("host").value_or("")));
    }
    const bool goes_on = session.respond(stream, response, head);
    if (goes_on) {
      H2_CHECK(response.stream != nullptr && !head);
      streaming_[stream] = 0;
    }
  }

  std::vector<std::pair<std::int32_t, api::HttpRequest>> waiting_;
  std::map<std::int32_t, int> streaming_;  // frames sent so far; -1 once ended
  std::set<std::int32_t> handed_;
  std::set<std::int32_t> closed_;
  std::set<std::int32_t> heads_;
  std::uint32_t answering_ = 0;  // handed over and not closed
};

// Reads what the server sends, frame by frame, and checks it.
class ServerFrames {
 public:
  ServerFrames() { H2_CHECK(nghttp2_hd_inflate_new(&inflater_) == 0); }
  ~ServerFrames() { nghttp2_hd_inflate_del(inflater_); }
  ServerFrames(const ServerFrames&) = delete;
  ServerFrames& operator=(const ServerFrames&) = delete;

  void take(std::string_view bytes, const StubRouter& router) {
    pending_.append(bytes);
    std::size_t used = 0;
    while (pending_.size() - used >= 9) {
      const auto* head = reinterpret_cast<const std::uint8_t*>(pending_.data() + used);
      const std::size_t length =
          (std::size_t{head[0]} << 16) | (std::size_t{head[1]} << 8) | head[2];
      if (pending_.size() - used < 9 + length) break;
      const std::uint32_t stream_word = (std::uint32_t{head[5]} << 24) |
                                        (std::uint32_t{head[6]} << 16) |
                                        (std::uint32_t{head[7]} << 8) | head[8];
      H2_CHECK((stream_word & 0x80000000u) == 0);
      frame(head[3], head[4], static_cast<std::int32_t>(stream_word),
            std::string_view(pending_).substr(used + 9, length), router);
      used += 9 + length;
    }
    pending_.erase(0, used);
  }

  // At the end: no frame was left cut, and no header block open.
  void finish() const {
    H2_CHECK(pending_.empty());
    H2_CHECK(continuing_ == 0);
  }

 private:
  struct Response {
    bool ended = false;
    std::optional<std::uint64_t> content_length;
    std::string status;
    std::uint64_t body = 0;
  };

  void frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload,
             const StubRouter& router) {
    // The server's frames stay at the size every peer takes.
    H2_CHECK(payload.size() <= 16384);
    if (first_) {
      // The server preface: its SETTINGS.
      H2_CHECK(type == NGHTTP2_SETTINGS && (flags & NGHTTP2_FLAG_ACK) == 0);
      first_ = false;
    }
    if (continuing_ != 0) {
      H2_CHECK(type == NGHTTP2_CONTINUATION && stream == continuing_);
    }
    switch (type) {
      case NGHTTP2_SETTINGS:
        H2_CHECK(stream == 0 && payload.size() % 6 == 0);
        if ((flags & NGHTTP2_FLAG_ACK) != 0) H2_CHECK(payload.empty());
        break;
      case NGHTTP2_PING:
        H2_CHECK(stream == 0 && payload.size() == 8);
        break;
      case NGHTTP2_GOAWAY:
        H2_CHECK(stream == 0 && payload.size() >= 8);
        break;
      case NGHTTP2_WINDOW_UPDATE:
        H2_CHECK(payload.size() == 4);
        H2_CHECK((static_cast<std::uint8_t>(payload[0]) & 0x7f) != 0 || payload[1] != 0 ||
                 payload[2] != 0 || payload[3] != 0);
        break;
      case NGHTTP2_RST_STREAM:
        H2_CHECK(stream > 0 && payload.size() == 4);
        break;
      case NGHTTP2_HEADERS: {
        H2_CHECK(stream > 0 && stream % 2 == 1);
        // No padding and no priority in a response.
        H2_CHECK((flags & (NGHTTP2_FLAG_PADDED | NGHTTP2_FLAG_PRIORITY)) == 0);
        Response& response = responses_[stream];
        H2_CHECK(response.status.empty() && !response.ended);
        block_.assign(payload);
        block_ended_ = (flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if ((flags & NGHTTP2_FLAG_END_HEADERS) != 0) {
          header_block(stream, router);
        } else {
          continuing_ = stream;
        }
        break;
      }
      case NGHTTP2_CONTINUATION:
        H2_CHECK(continuing_ != 0 && stream == continuing_);
        block_.append(payload);
        if ((flags & NGHTTP2_FLAG_END_HEADERS) != 0) {
          continuing_ = 0;
          header_block(stream, router);
        }
        break;
      case NGHTTP2_DATA: {
        H2_CHECK(stream > 0 && (flags & NGHTTP2_FLAG_PADDED) == 0);
        const auto found = responses_.find(stream);
        H2_CHECK(found != responses_.end() && !found->second.status.empty());
        Response& response = found->second;
        H2_CHECK(!response.ended);
        // No body to a HEAD request, a 204 or a 304.
        H2_CHECK(!router.is_head(stream) || payload.empty());
        H2_CHECK((response.status != "204" && response.status != "304") || payload.empty());
        response.body += payload.size();
        if ((flags & NGHTTP2_FLAG_END_STREAM) != 0) ended(stream, response, router);
        break;
      }
      default:
        // PRIORITY, PUSH_PROMISE and anything else: the server sends none.
        std::abort();
    }
  }

  void header_block(std::int32_t stream, const StubRouter& router) {
    Response& response = responses_[stream];
    const auto* in = reinterpret_cast<const std::uint8_t*>(block_.data());
    std::size_t left = block_.size();
    bool first_field = true;
    for (;;) {
      nghttp2_nv field{};
      int inflate_flags = 0;
      const auto used = nghttp2_hd_inflate_hd2(inflater_, &field, &inflate_flags, in, left, 1);
      H2_CHECK(used >= 0);
      in += used;
      left -= static_cast<std::size_t>(used);
      if ((inflate_flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
        const std::string_view name(reinterpret_cast<const char*>(field.name), field.namelen);
        const std::string_view value(reinterpret_cast<const char*>(field.value), field.valuelen);
        if (first_field) {
          H2_CHECK(name == ":status" && value.size() == 3);
          H2_CHECK(
              std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }));
          H2_CHECK(value[0] >= '2');  // neither interim answers nor switches go out
          response.status = value;
        } else {
          H2_CHECK(!name.starts_with(':'));
          H2_CHECK(
              std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
          H2_CHECK(name != "connection" && name != "transfer-encoding" && name != "upgrade" &&
                   name != "keep-alive");
          if (name == "content-length") {
            H2_CHECK(!response.content_length);
            std::uint64_t length = 0;
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), length);
            H2_CHECK(parsed.ec == std::errc() && parsed.ptr == value.data() + value.size());
            response.content_length = length;
          }
        }
        first_field = false;
      }
      if ((inflate_flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      H2_CHECK(used > 0 || left > 0);
    }
    H2_CHECK(!first_field);
    if (block_ended_) ended(stream, response, router);
  }

  static void ended(std::int32_t stream, Response& response, const StubRouter& router) {
    response.ended = true;
    if (router.is_head(stream) || !response.content_length) return;
    H2_CHECK(*response.content_length == response.body);
  }

  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string pending_;
  bool first_ = true;
  std::int32_t continuing_ = 0;  // the stream whose header block goes on
  std::string block_;
  bool block_ended_ = false;
  std::map<std::int32_t, Response> responses_;
};

// The length of the client frame at the start of `bytes`, or all of them when it is cut.
std::size_t next_frame_size(std::string_view bytes) {
  if (bytes.size() < 9) return bytes.size();
  const std::size_t length = (std::size_t{static_cast<std::uint8_t>(bytes[0])} << 16) |
                             (std::size_t{static_cast<std::uint8_t>(bytes[1])} << 8) |
                             static_cast<std::uint8_t>(bytes[2]);
  return std::min(bytes.size(), 9 + length);
}

// Answers, then sends: one turn of the connection between two reads.
void turn(http2::Session& session, StubRouter& router, ServerFrames& frames) {
  router.answer(session);
  std::string out;
  H2_CHECK(session.take_output(out, std::size_t{1} << 30));
  frames.take(out, router);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StubRouter router;
  ServerFrames frames;
  http2::Session session(router, kFuzzBodyLimit);
  H2_CHECK(session.start());
  H2_CHECK(session.receive(api::kHttp2Preface));
  turn(session, router, frames);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty() && session.wants_read()) {
    const std::size_t frame = next_frame_size(input);
    // A failure of the session itself, not a protocol error of the client, is the only error.
    const auto received = session.receive(input.substr(0, frame));
    if (!received) {
      H2_CHECK(received.error().message() != std::string("HTTP/2 session error: ") +
                                                 nghttp2_strerror(NGHTTP2_ERR_CALLBACK_FAILURE));
      return 0;
    }
    input.remove_prefix(frame);
    turn(session, router, frames);
  }
  for (int round = 0; round < kClosingRounds; ++round) turn(session, router, frames);
  // The connection ends (an idle one, say): whatever it still had to say goes out.
  session.terminate();
  turn(session, router, frames);
  frames.finish();
  return 0;
}
