#pragma once

// The HTTP/2 server session of one connection without the connection: nghttp2's server session
// with the streams it has open, taking the bytes the client sent after its preface and giving
// the bytes to send back, the requests it completes and what becomes of their streams. The
// connection (http2.cpp) does the reading, the writing, the waiting and the routing; what the
// bytes mean is decided here, where it can be checked without a socket.

#include "base/error_chain.hpp"
#include "servers/api/http_message.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

struct nghttp2_session;

namespace halvex::api::http2 {

// Streams served at once: each is a task, and each may hold a body of up to the body limit.
inline constexpr std::uint32_t kMaxConcurrentStreams = 100;
// The largest request header block taken (names and values plus 32 bytes each, as HTTP/2
// counts them); a larger one resets its stream.
inline constexpr std::size_t kHeaderListLimit = 64 * 1024;

// What the session tells its connection. Every call comes from inside Session::receive or
// Session::take_output, so none may call back into the session before it returns: the requests
// are answered later, from the connection's own tasks.
class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  // The request of `stream` is complete, or its body went past the limit (cut to it and flagged
  // body_too_large, the rest dropped as it comes). Answered with Session::respond.
  virtual void request_ready(std::int32_t stream, HttpRequest request) = 0;
  // Every body byte queued for `stream` has been taken: the next may be queued.
  virtual void body_taken(std::int32_t stream) = 0;
  // `stream` is gone (answered in full, reset by either side, or refused): whatever is still
  // meant for it is dropped.
  virtual void stream_closed(std::int32_t stream) = 0;
};

class Session {
 public:
  // `body_limit` bounds each request body; a request whose content-length announces more is
  // answered with body_limit_response() here, without a request_ready.
  explicit Session(SessionEvents& events, std::size_t body_limit = kApiBodyLimit);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Creates the session and queues the server's SETTINGS. Errors: the session could not be made.
  base::Result<void> start();

  // Hands the session the bytes the client sent, the client preface first. Errors: a failure
  // after which the connection cannot go on (a wrong preface, say); a protocol error of the
  // client is no error here but a GOAWAY queued for it, after which wants_read() is false.
  base::Result<void> receive(std::string_view bytes);
  // Appends to `out` what the session has to send, until it has nothing more or `out` has
  // reached `batch` bytes. Errors: the session failed.
  base::Result<void> take_output(std::string& out, std::size_t batch);
  bool wants_read() const;
  bool wants_write() const;

  // Queues a GOAWAY without error: the connection is ending.
  void terminate();

  // Whether a request handed over is still being answered: its stream is open. A stream whose
  // request the client has not finished does not count: a client that stops sending one holds
  // the connection no longer than an idle one.
  bool answering() const;
  // Refuses (resets with CANCEL) every stream whose request began before `began_before` and has
  // not come whole.
  void refuse_unfinished(std::chrono::steady_clock::time_point began_before);
  bool is_open(std::int32_t stream) const { return streams_.contains(stream); }

  // Answers the request of `stream` with `response` (headers and body; a HEAD request's answer
  // without body bytes). A status below 200 resets the stream instead. Nothing happens when the
  // stream is gone. True when the body goes on with frames of the response's event stream, to
  // be given with queue_body and end_body, each once the previous one was taken.
  bool respond(std::int32_t stream, const HttpResponse& response, bool head_request);
  // Whether body bytes queued for `stream` have not been taken yet.
  bool body_pending(std::int32_t stream) const;
  // Adds `bytes` to the body of `stream`, or ends it.
  void queue_body(std::int32_t stream, std::string_view bytes);
  void end_body(std::int32_t stream);
  // Resets `stream` with an internal error: its answer failed.
  void reset(std::int32_t stream);

 private:
  struct Stream;

  Stream* find(std::int32_t id) const;
  // Hands the request of `stream` to the connection; its further body bytes are dropped.
  void dispatch(Stream& stream);
  void submit(Stream& stream, const HttpResponse& response, bool head_request);

  // nghttp2's callbacks, which reach the members.
  struct Callbacks;
  friend struct Callbacks;

  SessionEvents& events_;
  std::size_t body_limit_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
};

}  // namespace halvex::api::http2
