#pragma once

// What the transport tests share: a router that echoes what it was given and serves a few
// scripted answers (an event stream, a take-over, a request that waits for another), and a
// small HTTP/2 client built on nghttp2's client session.

#include "servers/api/router.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::api::transport_test {

// What the router and the answers it hands out let the test see.
struct Probe {
  explicit Probe(const boost::asio::any_io_executor& executor)
      : release(executor), dropped(executor) {}

  std::size_t router_calls = 0;
  // The target and header count a take-over was run with.
  std::optional<std::string> upgraded;
  // "/wait" answers only once "/release" has been handled.
  bool released = false;
  boost::asio::steady_timer release;
  // An event stream was dropped; `dropped` is woken then.
  bool stream_dropped = false;
  boost::asio::steady_timer dropped;
};

// Routes:
//   /stream       200 text/event-stream: "data: one\n\n", an empty frame, "data: two\n\n", then
//                 nothing more until dropped
//   /stream-end   the same frames, then the end of the stream
//   /stream-sized 200 application/octet-stream with content-length 22: the /stream-end frames
//   /stream-short the same with content-length 30, which the frames fall short of
//   /upgrade      101 with upgrade and connection headers and a take-over that writes
//                 "upgraded {target} {header count}" on the socket, then the bytes it was handed
//                 as read behind the request
//   /wait         waits for /release
//   anything else 200 text/plain "{method} {target} {version} host={host} bytes={body size}
//                 too_large={0|1}"
RouterHandle echo_router(std::shared_ptr<Probe> probe);

// The echo of a request, as the router writes it.
std::string echo_text(std::string_view method, std::string_view target, std::string_view version,
                      std::string_view host, std::size_t body_bytes, bool too_large);

// Waits until an event stream has been dropped; false when none is within `limit`.
boost::asio::awaitable<bool> wait_for_drop(std::shared_ptr<Probe> probe,
                                           std::chrono::seconds limit);

// A plain HTTP/2 client over one TCP connection.
class Http2Client {
 public:
  struct Response {
    std::string status;
    std::vector<HttpHeader> headers;
    std::string body;
    bool ended = false;            // END_STREAM seen
    bool closed = false;           // the stream is closed
    std::uint32_t close_code = 0;  // its error code
    std::optional<std::string> header(std::string_view name) const;
  };

  explicit Http2Client(boost::asio::ip::tcp::socket socket);
  ~Http2Client();
  Http2Client(const Http2Client&) = delete;
  Http2Client& operator=(const Http2Client&) = delete;

  enum class Body { None, Bytes, Held };
  // Queues a request; `Held` sends the headers without END_STREAM and never the body.
  std::int32_t request(std::string method, std::string path, std::vector<HttpHeader> headers = {},
                       Body kind = Body::None, std::string body = {});
  void reset(std::int32_t stream);

  // Sends what is queued and reads until `done` holds (true) or the connection ends or
  // nothing arrives for 10 s (false).
  boost::asio::awaitable<bool> run_until(std::function<bool()> done);
  // Sends what is queued.
  boost::asio::awaitable<bool> flush();
  // The first write sends only `bytes` bytes, and the rest after the server had a chance to read.
  void split_first_write(std::size_t bytes) { split_first_ = bytes; }

  const Response& response(std::int32_t stream) { return responses_[stream]; }
  bool complete(std::int32_t stream) { return responses_[stream].ended; }

 private:
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                       void* user_data);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                           size_t len, void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                             void* user_data);
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                           uint32_t* data_flags, nghttp2_data_source* source, void* user_data);

  struct Outgoing {
    std::string body;
    std::size_t offset = 0;
    bool held = false;
  };

  boost::asio::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::size_t split_first_ = 0;
  std::map<std::int32_t, Response> responses_;
  std::map<std::int32_t, std::unique_ptr<Outgoing>> outgoing_;
};

}  // namespace halvex::api::transport_test
