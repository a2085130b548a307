// HTTP/1.1 on one connection. Beast's request parser is fed by hand from a buffer of our own, so
// that it is instantiated once for both kinds of socket an IpcStream may hold; responses are
// written by hand, which keeps their headers exactly in the router's order.

#include "servers/api/http1.hpp"

#include "base/asio/deadline.hpp"
#include "servers/api/internal/http1_request.hpp"
#include "servers/api/internal/reply_write.hpp"

#include <boost/algorithm/string/find.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include <fmt/format.h>

#include <sys/socket.h>

#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

namespace halvex::api {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using base::ErrorChain;
using http1::Incoming;

namespace {

using Clock = std::chrono::steady_clock;

// How much one read asks the socket for.
constexpr std::size_t kReadChunk = 16 * 1024;
// What a client may send ahead (a pipelined request) while a streamed response is being written;
// past it the connection stops reading until the stream ends.
constexpr std::size_t kReadAheadLimit = 64 * 1024;
// When the connection closes after answering before the request body was read, what the client
// still sends is read and dropped for this long (and up to this much), so that the close does
// not reset the connection before the client has read the answer.
constexpr std::chrono::seconds kLingerLimit{2};
constexpr std::size_t kLingerBytes = 2 * kApiBodyLimit;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// How a response's body is delimited on the wire.
enum class Framing {
  Length,      // content-length
  Chunked,     // transfer-encoding: chunked (a streamed body)
  UntilClose,  // a streamed body to an HTTP/1.0 client: the close ends it
  None,        // 1xx, 204, 304: no body at all
};

// A streamed body whose size the handler announced with content-length (a file download) goes
// out with that content-length rather than in chunks, so the client learns the size before the
// first byte and a HEAD answer carries it too.
std::optional<std::uint64_t> announced_length(const HttpResponse& response) {
  const auto value = response.header("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const char* end = value->data() + value->size();
  const auto [stop, error] = std::from_chars(value->data(), end, length);
  if (error != std::errc() || stop != end) return std::nullopt;
  return length;
}

bool status_has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

bool has_token(std::optional<std::string_view> value, std::string_view token) {
  return value && !boost::algorithm::ifind_first(*value, token).empty();
}

// The status line and headers. The transport owns the framing, so framing headers the router
// may have set are left out and the transport's own are added after the router's headers.
std::string response_head(const HttpResponse& response, Framing framing, std::size_t length,
                          bool announce_keep_alive) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
  for (const HttpHeader& header : response.headers) {
    if (boost::algorithm::iequals(header.name, "content-length") ||
        boost::algorithm::iequals(header.name, "transfer-encoding")) {
      continue;
    }
    head.append(header.name).append(": ").append(header.value).append("\r\n");
  }
  switch (framing) {
    case Framing::Length:
      fmt::format_to(std::back_inserter(head), "content-length: {}\r\n", length);
      break;
    case Framing::Chunked:
      head.append("transfer-encoding: chunked\r\n");
      break;
    case Framing::UntilClose:
    case Framing::None:
      break;
  }
  // An HTTP/1.0 client closes unless told that the connection stays open.
  if (announce_keep_alive && !response.header("connection")) {
    head.append("connection: keep-alive\r\n");
  }
  head.append("\r\n");
  return head;
}

class Http1Connection {
 public:
  Http1Connection(core::ipc::IpcStream stream, std::string buffered, RouterHandle router,
                  bool allow_upgrade, host::ClientWaitLimits limits)
      : stream_(std::move(stream)),
        pending_(std::move(buffered)),
        router_(std::move(router)),
        allow_upgrade_(allow_upgrade),
        limits_(limits) {}

  asio::awaitable<base::Result<void>> run();

 private:
  enum class ReadOutcome { Data, Closed, TimedOut };

  asio::awaitable<base::Result<std::optional<Incoming>>> read_request();
  asio::awaitable<base::Result<ReadOutcome>> read_more(Clock::time_point deadline);
  asio::awaitable<ErrorChain> refuse_malformed(boost::system::error_code error);
  // Writes `response`; false when the connection cannot go on after it.
  asio::awaitable<base::Result<bool>> write_response(std::string_view method, HttpVersion version,
                                                     HttpResponse response, bool keep_alive);
  // With Framing::Length the stream must give exactly `length` bytes; otherwise the connection
  // cannot go on.
  asio::awaitable<base::Result<void>> write_streamed(HttpResponse& response, Framing framing,
                                                     std::uint64_t length = 0);
  // Completes when the client closes or fails; what it sends meanwhile is kept for later.
  asio::awaitable<void> watch_client();
  asio::awaitable<base::Result<void>> write(std::string_view head, std::string_view body = {});
  // Writes `prefix` and then `piece` (as one chunk when `chunked`; nothing for an empty piece).
  asio::awaitable<base::Result<void>> write_piece(std::string_view prefix, std::string_view piece,
                                                  bool chunked);
  asio::awaitable<void> linger_close();

  core::ipc::IpcStream stream_;
  // Received and not yet parsed.
  std::string pending_;
  RouterHandle router_;
  bool allow_upgrade_;
  host::ClientWaitLimits limits_;
};

asio::awaitable<base::Result<void>> Http1Connection::run() {
  for (;;) {
    auto next = co_await read_request();
    if (!next) co_return next.error();
    if (!*next) co_return base::Result<void>{};  // the client is done
    Incoming incoming = std::move(**next);

    if (incoming.over_limit) {
      // Answered outside everything the router does; the unread body makes the connection
      // useless afterwards.
      const HttpResponse refusal = body_limit_response();
      const std::string head = response_head(refusal, Framing::Length, refusal.body.size(), false);
      auto written = co_await write(head, refusal.body);
      if (!written) co_return written.error();
      co_await linger_close();
      co_return base::Result<void>{};
    }

    const bool cut_body = incoming.request.body_too_large;
    // A request that may be taken over is kept for the take-over, which needs its head only.
    std::optional<HttpRequest> upgrade_request;
    if (allow_upgrade_ && incoming.request.header("upgrade")) {
      upgrade_request = incoming.request;
      upgrade_request->body.clear();
    }
    const std::string method = incoming.request.method;
    const HttpVersion version = incoming.request.version;

    auto handling = router_->handle(std::move(incoming.request));
    HttpResponse response = co_await std::move(handling);

    if (response.status == 101 && response.upgrade && upgrade_request &&
        stream_.tcp_socket() != nullptr) {
      // From here on the connection belongs to the upgraded protocol, which writes the 101 and
      // reads first what came behind the request.
      auto socket = std::move(*stream_.tcp_socket());
      auto session =
          response.upgrade->run(std::move(socket), std::move(pending_), std::move(*upgrade_request),
                                std::move(response.headers), limits_);
      co_await std::move(session);
      co_return base::Result<void>{};
    }

    const bool keep_alive = incoming.keep_alive && !cut_body;
    auto writing = write_response(method, version, std::move(response), keep_alive);
    auto written = co_await std::move(writing);
    if (!written) co_return written.error();
    if (!*written) {
      if (cut_body) co_await linger_close();
      co_return base::Result<void>{};
    }
  }
}

asio::awaitable<base::Result<std::optional<Incoming>>> Http1Connection::read_request() {
  http1::RequestParser parser;
  http1::prepare(parser);
  bool began = false;
  // The next request's first byte must come within the limit, and all of it, head and body,
  // within the limit again from there: what the client sends meanwhile does not extend either.
  auto deadline = Clock::now() + limits_.api_request;

  // The head. Until it is complete the parser stops at its end, whatever follows.
  for (;;) {
    if (!pending_.empty()) {
      if (!began) deadline = Clock::now() + limits_.api_request;
      began = true;
      if (const auto error = http1::feed(parser, pending_)) {
        co_return co_await refuse_malformed(error);
      }
      if (parser.is_header_done()) break;
    }
    auto got = co_await read_more(deadline);
    if (!got) co_return got.error();
    if (*got == ReadOutcome::Data) continue;
    if (!began) co_return std::optional<Incoming>();  // closed or idle between requests
    if (*got == ReadOutcome::TimedOut) {
      co_return ErrorChain::because("timed out reading an HTTP request");
    }
    co_return ErrorChain::because("connection closed inside an HTTP request");
  }

  Incoming incoming = http1::head_of(parser);
  if (incoming.over_limit) co_return incoming;
  auto& message = parser.get();
  HttpRequest& request = incoming.request;

  if (!parser.is_done() && pending_.empty() && request.version == HttpVersion::Http11 &&
      boost::algorithm::iequals(message[http::field::expect], "100-continue")) {
    auto written = co_await write(kContinue);
    if (!written) co_return written.error();
  }

  // The body, as far as it goes: whole when its length was announced, cut at the limit when it
  // comes in chunks.
  parser.eager(true);
  while (!parser.is_done()) {
    if (!pending_.empty()) {
      if (const auto error = http1::feed(parser, pending_)) {
        co_return co_await refuse_malformed(error);
      }
      if (http1::cut_body_at_limit(parser, incoming)) break;
      if (parser.is_done()) break;
    }
    auto got = co_await read_more(deadline);
    if (!got) co_return got.error();
    if (*got == ReadOutcome::TimedOut) {
      co_return ErrorChain::because("timed out reading an HTTP request body");
    }
    if (*got == ReadOutcome::Closed) {
      boost::system::error_code error;
      parser.put_eof(error);
      if (error) co_return ErrorChain::because("connection closed inside an HTTP request body");
    }
  }
  request.body = std::move(message.body());
  co_return incoming;
}

asio::awaitable<base::Result<Http1Connection::ReadOutcome>> Http1Connection::read_more(
    Clock::time_point deadline) {
  if (Clock::now() >= deadline) co_return ReadOutcome::TimedOut;
  const std::size_t start = pending_.size();
  pending_.resize(start + kReadChunk);
  auto read = stream_.read_some(asio::buffer(pending_.data() + start, kReadChunk));
  auto bounded = base::with_deadline(std::move(read), deadline);  // g++12 temps
  auto got = co_await std::move(bounded);
  if (!got) {
    pending_.resize(start);
    co_return ReadOutcome::TimedOut;
  }
  if (!*got) {
    pending_.resize(start);
    co_return ErrorChain::from_io(got->error());
  }
  pending_.resize(start + **got);
  co_return **got == 0 ? ReadOutcome::Closed : ReadOutcome::Data;
}

asio::awaitable<ErrorChain> Http1Connection::refuse_malformed(boost::system::error_code error) {
  const unsigned status = http1::malformed_status(error);
  HttpResponse refusal = HttpResponse::empty(status);
  refusal.add_header("connection", "close");
  const std::string head = response_head(refusal, Framing::Length, 0, false);
  // The client learns why if it still listens; the error below is what counts.
  (void)co_await write(head);
  co_await linger_close();
  co_return ErrorChain::from_io(error, fmt::format("invalid HTTP request: {}", error.message()));
}

asio::awaitable<base::Result<bool>> Http1Connection::write_response(std::string_view method,
                                                                    HttpVersion version,
                                                                    HttpResponse response,
                                                                    bool keep_alive) {
  const bool http10 = version == HttpVersion::Http10;
  const bool head_request = method == "HEAD";
  keep_alive =
      keep_alive && response.status != 101 && !has_token(response.header("connection"), "close");

  if (!status_has_body(response.status)) {
    // A 101 that is not taken over ends the connection once written.
    const std::string head = response_head(response, Framing::None, 0, keep_alive && http10);
    auto written = co_await write(head);
    if (!written) co_return written.error();
    co_return keep_alive;
  }

  if (response.stream) {
    if (const auto length = announced_length(response)) {
      if (head_request) {
        const std::string head = response_head(response, Framing::Length, *length, false);
        auto written = co_await write(head);
        if (!written) co_return written.error();
        co_return keep_alive && !http10;
      }
      auto streamed = co_await write_streamed(response, Framing::Length, *length);
      if (!streamed) co_return false;
      co_return keep_alive && !http10;
    }
    const Framing framing = http10 ? Framing::UntilClose : Framing::Chunked;
    if (framing == Framing::UntilClose) keep_alive = false;
    if (head_request) {
      const std::string head = response_head(response, framing, 0, false);
      auto written = co_await write(head);
      if (!written) co_return written.error();
      co_return keep_alive;
    }
    auto streamed = co_await write_streamed(response, framing);
    if (!streamed) co_return false;  // the client went away: the stream ends with it
    co_return keep_alive;
  }

  const std::string head =
      response_head(response, Framing::Length, response.body.size(), keep_alive && http10);
  auto written = co_await write(head, head_request ? std::string_view() : response.body);
  if (!written) co_return written.error();
  co_return keep_alive;
}

asio::awaitable<base::Result<void>> Http1Connection::write_streamed(HttpResponse& response,
                                                                    Framing framing,
                                                                    std::uint64_t length) {
  // Dropped on every way out, which stops whatever the stream was waiting for.
  std::shared_ptr<EventStream> events = std::move(response.stream);
  const bool chunked = framing == Framing::Chunked;
  const std::string head = response_head(response, framing, length, false);
  std::uint64_t sent = response.body.size();

  // Each piece goes out as soon as it is made: a client waiting for events must not wait for a
  // buffer to fill.
  auto first = write_piece(head, response.body, chunked);
  auto started = co_await std::move(first);
  if (!started) co_return started.error();

  for (;;) {
    // The client is watched while the stream waits, so that a client that leaves a quiet stream
    // ends it at once rather than at the next frame.
    auto frame = events->next_frame();
    auto watch = watch_client();
    auto raced = base::race_against(std::move(frame), std::move(watch));  // g++12 temps
    auto next = co_await std::move(raced);
    if (!next) co_return ErrorChain::because("client closed the event stream");
    if (!*next) break;
    if ((*next)->empty()) continue;  // an empty chunk would end the body
    sent += (*next)->size();
    if (framing == Framing::Length && sent > length) {
      co_return ErrorChain::because("the streamed body is longer than its content-length");
    }
    auto sending = write_piece({}, **next, chunked);
    auto written = co_await std::move(sending);
    if (!written) co_return written.error();
  }
  if (framing == Framing::Length && sent != length) {
    co_return ErrorChain::because("the streamed body is shorter than its content-length");
  }
  if (chunked) {
    auto written = co_await write(kLastChunk);
    if (!written) co_return written.error();
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> Http1Connection::write_piece(std::string_view prefix,
                                                                 std::string_view piece,
                                                                 bool chunked) {
  // A stream's pieces go out through the loop, one turn each: the stream asks for its next frame
  // only after the turn, when what the client did meanwhile (left, say) has been seen.
  if (!chunked || piece.empty()) {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(prefix), asio::buffer(piece)};
    co_return co_await internal::write_waiting(stream_, buffers, limits_.reply_write);
  }
  const std::string size_line = fmt::format("{}{:x}\r\n", prefix, piece.size());
  const std::array<asio::const_buffer, 3> buffers{asio::buffer(size_line), asio::buffer(piece),
                                                  asio::buffer("\r\n", 2)};
  co_return co_await internal::write_waiting(stream_, buffers, limits_.reply_write);
}

asio::awaitable<void> Http1Connection::watch_client() {
  for (;;) {
    if (pending_.size() >= kReadAheadLimit) {
      // Enough is waiting; only the end of the stream (which cancels this) is left to wait for.
      asio::steady_timer never(co_await asio::this_coro::executor,
                               std::chrono::steady_clock::time_point::max());
      co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    const std::size_t start = pending_.size();
    pending_.resize(start + kReadChunk);
    auto got = co_await stream_.read_some(asio::buffer(pending_.data() + start, kReadChunk));
    pending_.resize(start + (got ? *got : 0));
    if (!got || *got == 0) co_return;
  }
}

asio::awaitable<base::Result<void>> Http1Connection::write(std::string_view head,
                                                           std::string_view body) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                                  asio::buffer(body.data(), body.size())};
  co_return co_await internal::write_within(stream_, buffers, limits_.reply_write);
}

asio::awaitable<void> Http1Connection::linger_close() {
  if (!stream_.is_open()) co_return;
  ::shutdown(stream_.native_handle(), SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + kLingerLimit;
  std::size_t dropped = 0;
  std::array<char, kReadChunk> sink{};
  while (dropped < kLingerBytes) {
    auto read = stream_.read_some(asio::buffer(sink));
    auto bounded = base::with_deadline(std::move(read), until);  // g++12 temps
    auto got = co_await std::move(bounded);
    if (!got || !*got || **got == 0) break;
    dropped += **got;
  }
}

}  // namespace

asio::awaitable<base::Result<void>> serve_http1(core::ipc::IpcStream stream, std::string buffered,
                                                RouterHandle router, bool allow_upgrade,
                                                host::ClientWaitLimits limits) {
  Http1Connection connection(std::move(stream), std::move(buffered), std::move(router),
                             allow_upgrade, limits);
  co_return co_await connection.run();
}

}  // namespace halvex::api
