// The HTTP/2 server session without a connection: which of its open streams keep an idle
// connection alive.

#include "servers/api/internal/http2_session.hpp"
#include "servers/api/first_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::api::http2_session_tests {
namespace {

// Feeds hand-built bytes to an HTTP/2 server session and checks when it counts as answering.
// h2_request_block encodes the header fields, h2_frame wraps a payload in a frame, and the session
// reports back through RecordedEvents, declared first so that it outlives the session. The test
// keeps to the protocol's order: start, client preface, SETTINGS, then requests. An unfinished
// request on stream 1 stays open around a complete one on stream 3, which shows that being open
// and being answered are different things.
constexpr std::uint8_t kData = 0x0;
constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kSettings = 0x4;
constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     std::string_view payload) {
  // The frame header is nine bytes, high byte first: three of length, one of type, one of flags,
  // four of stream number. DATA "par" on stream 1 becomes 00 00 03 00 00 00 00 00 01, then the
  // text.
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (const int shift : {16, 8, 0}) out.push_back(static_cast<char>((length >> shift) & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (const int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((stream >> shift) & 0xff));
  out.append(payload);
  return out;
}

// A request header block of literal fields (HPACK, without indexing; each shorter than 127).
std::string h2_request_block(std::string_view method, std::string_view path) {
  std::string block;
  auto literal = [&block](std::string_view name, std::string_view value) {
    // The zero byte announces a literal field with its name spelled out. Each length fits one byte
    // because 127 would begin a longer form and the top bit would mean Huffman coding. ":path"
    // with "/p" gives 00 05 :path 02 /p.
    block.push_back('\0');
    block.push_back(static_cast<char>(name.size()));
    block.append(name);
    block.push_back(static_cast<char>(value.size()));
    block.append(value);
  };
  literal(":method", method);
  literal(":scheme", "http");
  literal(":path", path);
  literal(":authority", "api.test");
  return block;
}

struct RecordedEvents : http2::SessionEvents {
  void request_ready(std::int32_t stream, HttpRequest request) override {
    ready.push_back(stream);
    targets.push_back(request.target);
  }
  void body_taken(std::int32_t) override {}
  void stream_closed(std::int32_t stream) override { closed.push_back(stream); }

  std::vector<std::int32_t> ready;
  std::vector<std::string> targets;
  std::vector<std::int32_t> closed;
};

TEST(Http2Session, OnlyRequestsBeingAnsweredKeepAnIdleConnection) {
  RecordedEvents events;
  http2::Session session(events);
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.receive(kHttp2Preface));
  ASSERT_TRUE(session.receive(h2_frame(kSettings, 0, 0, "")));

  // Begun and never finished: the head without END_STREAM, then part of a body.
  ASSERT_TRUE(session.receive(h2_frame(kHeaders, kEndHeaders, 1, h2_request_block("POST", "/p"))));
  // Neither this frame nor the head carries END_STREAM, so the request stays incomplete and must
  // not be handed over.
  ASSERT_TRUE(session.receive(h2_frame(kData, 0, 1, "par")));
  EXPECT_TRUE(events.ready.empty());
  EXPECT_TRUE(session.is_open(1));
  EXPECT_FALSE(session.answering());

  // Complete: handed over, and answered until its response has gone out.
  ASSERT_TRUE(session.receive(
      h2_frame(kHeaders, kEndHeaders | kEndStream, 3, h2_request_block("GET", "/g"))));
  ASSERT_EQ(events.ready, std::vector<std::int32_t>{3});
  EXPECT_EQ(events.targets, std::vector<std::string>{"/g"});
  EXPECT_TRUE(session.answering());

  EXPECT_FALSE(session.respond(3, HttpResponse::text(200, "ok"), false));
  std::string out;
  // Once the response's bytes are taken, stream 3 is closed and answering turns false, although
  // stream 1 is still open.
  ASSERT_TRUE(session.take_output(out, 1 << 20));
  EXPECT_EQ(events.closed, std::vector<std::int32_t>{3});
  EXPECT_FALSE(session.answering());
  EXPECT_TRUE(session.is_open(1));
}

}  // namespace
}  // namespace halvex::api::http2_session_tests
