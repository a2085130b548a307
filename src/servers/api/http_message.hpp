#pragma once

// The HTTP API's own request and response values, shared by its transports (HTTP/1.1 and HTTP/2
// on the Unix socket and on TCP) and its router. They carry no Beast or nghttp2 type, so the
// router and the handlers compile without either library's headers: only the transports and
// the WebSocket session include them.

#include "host/env_settings.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::api {

// The largest request body the API takes: 1 MiB. A request whose content-length is larger is
// answered with body_limit_response() before anything else sees it.
inline constexpr std::size_t kApiBodyLimit = 1048576;

enum class HttpVersion { Http10, Http11, Http2 };

// "HTTP/1.0", "HTTP/1.1", "HTTP/2.0".
std::string_view version_text(HttpVersion version);

// One header line. Names keep their spelling; every lookup ignores letter case.
struct HttpHeader {
  std::string name;
  std::string value;
};

// One request as the router sees it.
struct HttpRequest {
  std::string method;  // "GET", "POST", ... as received (HTTP/2: the :method pseudo-header)
  std::string target;  // the request target exactly as received: path, then "?" and the query
  HttpVersion version = HttpVersion::Http11;
  std::vector<HttpHeader> headers;  // in arrival order; HTTP/2 pseudo-headers left out
  std::string body;
  // The body went past kApiBodyLimit without a content-length announcing it (a chunked body):
  // `body` holds the first kApiBodyLimit bytes only. A handler that reads the body refuses the
  // request; the transport closes the connection after the response.
  bool body_too_large = false;

  // The first value of the header `name` (letter case ignored); none when absent.
  std::optional<std::string_view> header(std::string_view name) const;
  // The target before any "?", undecoded.
  std::string_view path() const;
  // The target after the first "?"; none when there is no "?".
  std::optional<std::string_view> query() const;
};

// The body of a response that goes on after its headers: server-sent events. The transport
// writes the response's `body` (usually empty), then every frame in turn, each as soon as it is
// made (HTTP/1.1: one chunk each; HTTP/2: one or more DATA frames each), until next_frame
// answers none or the client goes away. A frame is asked for only after the previous one was
// handed to the connection. Dropping the stream stops whatever it was waiting for.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // The next frame's bytes; none ends the body.
  virtual boost::asio::awaitable<std::optional<std::string>> next_frame() = 0;
};

// What a route that takes a connection over (the WebSocket route) hands its transport with a
// 101 response. Only the HTTP/1.1 transport on TCP supports the take-over: it hands the socket,
// the bytes it had read behind the request (`buffered`: a client may send its first frames in
// the same write as the request, and they come first) and the request to run(), which completes
// the WebSocket handshake (writing the 101 with `response_headers`, the headers the router's
// layers put on the 101) and serves the session to its end, within the connection's `limits` on
// the client. The Unix-socket transport, which has no take-over, writes the 101 response and then
// closes the connection; HTTP/2 never sees one.
class ConnectionUpgrade {
 public:
  virtual ~ConnectionUpgrade() = default;
  virtual boost::asio::awaitable<void> run(boost::asio::ip::tcp::socket socket,
                                           std::string buffered, HttpRequest request,
                                           std::vector<HttpHeader> response_headers,
                                           host::ClientWaitLimits limits) = 0;
};

// One response as the router gives it.
struct HttpResponse {
  unsigned status = 200;
  // In the order they are written; names in lower case as the layers set them. The transport
  // adds content-length (or, for a response with a stream on HTTP/1.1, chunked framing) itself;
  // a response to HEAD is written with the content-length of `body` and no body bytes.
  std::vector<HttpHeader> headers;
  std::string body;
  std::shared_ptr<EventStream> stream;         // present: the body goes on with these frames
  std::shared_ptr<ConnectionUpgrade> upgrade;  // present with status 101

  // The first value of the header `name` (letter case ignored); none when absent.
  std::optional<std::string_view> header(std::string_view name) const;
  // Removes every header named `name` (letter case ignored) and appends `name: value`.
  void set_header(std::string_view name, std::string value);
  void add_header(std::string_view name, std::string value);

  // A response without body or headers.
  static HttpResponse empty(unsigned status);
  // content-type "text/plain; charset=utf-8".
  static HttpResponse text(unsigned status, std::string body);
  // content-type "application/json"; `body` is a JSON text.
  static HttpResponse json(unsigned status, std::string body);
};

// The answer to a request whose content-length exceeds kApiBodyLimit: 413, content-type
// "text/plain; charset=utf-8", body "length limit exceeded" and nothing else (it is given
// outside every layer of the router, so it carries no security header).
HttpResponse body_limit_response();

// The reason phrase of a status: "OK", "Not Found", ...; "Unknown" for a status without one.
std::string_view reason_phrase(unsigned status);

}  // namespace halvex::api
