#pragma once

// The client side of the plain JSON-RPC transport: connected streams to any endpoint (Unix
// socket by path or abstract name, TCP), one newline-framed exchange per connection, and the
// error of IPC calls shared with the atomic client and the graph executor's node calls.
//
// Framing: the client sends one compact JSON text and a newline (after the two signal bytes
// 0xEC 0x01 on a signalled connection); the answer is the first line the peer sends, or
// everything up to the end of the stream when no newline comes, trimmed of Unicode white space.

#include "base/debug_form.hpp"
#include "base/error_chain.hpp"
#include "base/json/read.hpp"
#include "types/endpoint.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <spdlog/logger.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

namespace halvex::core::ipc {

// The longest response line accepted from a peer, newline excluded. A peer that sends more
// without a newline cannot make us buffer without limit: the read fails instead.
inline constexpr std::size_t kMaxResponseLineBytes = 16 * 1024 * 1024;

// The kavrel connection signal: the first two bytes of a connection that carries it.
inline constexpr std::string_view kConnectionSignal = "\xEC\x01";

// A connected byte stream of the IPC transport; closed when destroyed. The listener's accept
// yields one as well. A stream may have one read and one write in flight at the same time.
class IpcStream {
 public:
  using UnixSocket = boost::asio::local::stream_protocol::socket;
  using TcpSocket = boost::asio::ip::tcp::socket;

  enum class Kind { Unix, Tcp };

  explicit IpcStream(UnixSocket socket) : socket_(std::move(socket)) {}
  explicit IpcStream(TcpSocket socket) : socket_(std::move(socket)) {}

  Kind kind() const { return socket_.index() == 0 ? Kind::Unix : Kind::Tcp; }
  bool is_open() const;
  int native_handle();

  // The socket itself, or nullptr when the stream is of the other kind.
  UnixSocket* unix_socket() { return std::get_if<UnixSocket>(&socket_); }
  TcpSocket* tcp_socket() { return std::get_if<TcpSocket>(&socket_); }

  // Reads what is available, at least one byte; 0 means the peer closed the stream.
  boost::asio::awaitable<boost::system::result<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer);
  // Fills `buffer`, read after read; an end of the stream before it is full is an unexpected end
  // of file (eof).
  boost::asio::awaitable<boost::system::error_code> read_exactly(
      boost::asio::mutable_buffer buffer);

  // Whether the stream's I/O completes on the loop this thread runs, one piece at a time: only
  // then may read_now and a wait for readiness take turns, since nothing else can see the stream
  // become readable in between.
  bool on_this_loop();
  // Reads what has already arrived, without waiting: at least one byte, 0 when the peer closed
  // the stream, would_block when nothing has come yet.
  boost::system::result<std::size_t> read_now(boost::asio::mutable_buffer buffer);
  // Appends to `out` what the stream brings next, at most `room` bytes: how many, 0 when the peer
  // closed the stream. On this thread's loop it waits for the stream's next readiness before it
  // reads, so only just after a read_now or a peek found nothing waiting, with no turn of the loop
  // since: a byte or an end of stream that had come before would never be seen. Elsewhere it
  // reads as read_some does. The bytes go into `out` itself, since a read that waits may complete
  // after other reads of the loop have used its chunk (arrived_read_chunk).
  boost::asio::awaitable<boost::system::result<std::size_t>> append_next(std::string& out,
                                                                         std::size_t room);

  // How a write ended: the error, if any, and how many bytes the stream took before it.
  struct WriteOutcome {
    boost::system::error_code error;
    std::size_t written = 0;
  };
  // Writes all of the buffers in order. Nothing is buffered here, so there is nothing to flush.
  boost::asio::awaitable<WriteOutcome> write_all(
      std::span<const boost::asio::const_buffer> buffers);

  // Writes what the socket takes at once, without waiting: how many bytes it took (possibly 0)
  // and the error that stopped it, none when it would have had to wait or took everything.
  WriteOutcome write_now(std::string_view bytes);
  WriteOutcome write_now(std::span<const boost::asio::const_buffer> buffers);

  // Hands the socket to `loop`'s reactor, so that its I/O completes there from now on. Nothing
  // may be waiting on the stream.
  void move_to(boost::asio::io_context& loop);

  // Ends the stream's pending operations with operation_aborted; the stream stays open.
  void cancel();

  // Closes the stream now; errors of the close itself are of no interest to anyone.
  void close();

 private:
  // The operation append_next awaits on this thread's loop.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> next_readiness_read(
      boost::asio::mutable_buffer buffer);

  std::variant<UnixSocket, TcpSocket> socket_;
  // The reactor that watches the socket, once a read has looked it up.
  boost::asio::detail::reactor* reactor_ = nullptr;
};

// What one read that waits for a line takes at most (IpcStream::append_next); most requests and
// answers are one such read, and a connection waiting for its next request holds no more. The
// line's buffer stays within the sizes the allocator hands out from its per-thread cache.
inline constexpr std::size_t kWaitedReadBytes = 1000;

// This thread's chunk for reads of what has already arrived (IpcStream::read_now): what such a
// read takes is used before anything else can run on the thread, so one chunk serves every
// stream the thread reads. Not for a read that waits.
boost::asio::mutable_buffer arrived_read_chunk();

// The error of IPC calls. Each variant means what its message says.
struct IpcError {
  // "connection failed to {vantle}: {source}"
  struct ConnectionFailed {
    std::string vantle;
    base::ErrorChain source;
  };
  // "request to {vantle} timed out after {timeout_ms}ms"
  struct Timeout {
    std::string vantle;
    std::uint64_t timeout_ms = 0;
  };
  // "JSON-RPC error {code} from {vantle}: {message}"
  struct JsonRpcError {
    std::string vantle;
    std::int32_t code = 0;
    std::string message;
  };
  // "missing result in response from {vantle}"
  struct MissingResult {
    std::string vantle;
    // The response held "result": null, which a caller that takes null for a result tells apart
    // from a response with neither member; the text is the same.
    bool null_result = false;
  };
  // "serialization error: {error}", the JSON reader's or writer's error.
  struct Serialization {
    json::ReadError error;
  };

  using Variant =
      std::variant<ConnectionFailed, Timeout, JsonRpcError, MissingResult, Serialization>;

  // Only for result<T, IpcError>::error(), which asks for a default error.
  IpcError() : detail(MissingResult{}) {}
  IpcError(ConnectionFailed error) : detail(std::move(error)) {}
  IpcError(Timeout error) : detail(std::move(error)) {}
  IpcError(JsonRpcError error) : detail(std::move(error)) {}
  IpcError(MissingResult error) : detail(std::move(error)) {}
  IpcError(Serialization error) : detail(std::move(error)) {}

  // A call to `vantle` that exceeded `limit`, reported in whole milliseconds.
  static IpcError timed_out(std::string vantle, std::chrono::nanoseconds limit);

  // The display text.
  std::string message() const;
  // The variant's name with its fields, e.g. Timeout { vantle: "ferrox", timeout_ms: 5000 }.
  base::DebugForm debug_form() const;

  Variant detail;
};

// Lets result<T, IpcError>::value() report the message (found by argument-dependent lookup).
[[noreturn]] void throw_exception_from_error(const IpcError& error,
                                             const boost::source_location& location);

// Why an exchange with a provider failed: at which step, the error of that step, and whether the
// request provably never reached the peer (so that sending it again cannot make it act twice).
struct ExchangeFailure {
  enum class Step {
    Connect,   // no connection: the connect failed (nothing was sent)
    Write,     // writing the request failed
    Read,      // reading the reply line failed
    TimedOut,  // the deadline passed first; the connection was closed
  };
  Step step = Step::Read;
  base::ErrorChain error;
  bool nothing_sent = false;
  // The peer reset the connection before a byte of its reply came: it closed the socket with the
  // request line unread, or before it arrived, so it cannot have acted on it. (A peer that read
  // the whole line and then closed shows an end of stream instead.)
  bool reset_unread = false;
};

// The reply line of an exchange as read_line reads it (its newline included); empty when the peer
// closed the stream without answering.
using ExchangeResult = boost::system::result<std::string, ExchangeFailure>;

// Connects to any kind of endpoint, despite the name: a Unix socket by path or abstract name
// gives a Unix stream, a TCP or HTTP JSON-RPC endpoint a TCP stream to host and port (no HTTP
// framing is added). The endpoint is taken by value so that the coroutine never refers to a
// caller's temporary. Errors are I/O errors: the operating system's, or
//   - "Invalid abstract socket name @{name}: abstract socket name must be shorter than SUN_LEN"
//     (invalid argument) for an abstract name longer than 107 bytes, before any socket is made;
//   - "could not resolve to any address" when a host name resolves to nothing;
//   - "socket {path} is served by uid {uid}, not this user" and "abstract socket @{name} is
//     served by uid {uid}, not this user" (permission denied) when the listener of a Unix socket
//     is neither this user's nor root's, as its credentials say ("an unknown user" when they say
//     nothing), unless the user named the endpoint (TransportEndpoint::named_by_user): a socket
//     directory may be shared with the socket group, and an abstract name has no file at all;
//   - "TCP port {port} at {host} is held by uid {uid}, not this user" (permission denied) when a
//     TCP listener on this machine (a loopback address, or one of the machine's own) is not shown
//     this user's or root's by the kernel's socket tables, unless the user named the endpoint;
//     a listener on another machine is not judged here;
//   - "socket {path} is this gate's own socket {bound path}, not a vantle" (permission denied)
//     when the peer is this very process at the address one of its own listeners bound
//     (IpcListener), reached through a link or under any other name, unless the endpoint is a
//     client's of this process's own server (TransportEndpoint::reaches_own_server);
//   - "TCP port {port} at {host} is this gate's own port, not a vantle" (permission denied) when
//     the connection went to an address of this machine and a port that one of this process's
//     own TCP listeners (IpcListener) takes, a listener bound to a wildcard address taking every
//     address of the machine, with the same exception.
//   A refused connection is closed with nothing written, and the refusal is logged as a warning
//   naming the listener. The judgement is made once per connection: a pooled connection carries
//   any number of calls without it.
boost::asio::awaitable<base::Result<IpcStream>> connect_unix_socket(
    types::TransportEndpoint endpoint);

// Why connect_unix_socket refused a listener for who it is (another user, this very process at
// one of its own sockets), in the refusal's own words ("socket {path} is served by uid {uid}, not
// this user", ...); none for every other error, a failed connect of any other kind included. The
// error may be the refusal itself or a caller's error over it that kept its chain beneath (the
// pool's "Failed to connect to ...", the atomic client's "connection failed to ..."). Such a
// refusal's I/O error still compares equal to permission denied.
std::optional<std::string> refused_listener_reason(const base::ErrorChain& error);

// Whether `error` is such a refusal of another user's listener (not of this gate's own).
bool refused_as_stranger(const base::ErrorChain& error);

// connect_unix_socket bounded by `limit`. When the limit passes first the half-made connection
// is closed and the error is "transport connect timeout" (timed out).
boost::asio::awaitable<base::Result<IpcStream>> connect_with_timeout(
    std::chrono::nanoseconds limit, types::TransportEndpoint endpoint);

// One exchange on `stream`, which is closed afterwards. The response is returned as received:
// an error member, a missing result or a foreign id are the caller's to judge. Errors:
//   "Failed to serialize JSON-RPC request"   the request is not valid JSON text
//   the I/O error alone                      writing failed (e.g. the peer had closed)
//   "Failed to read JSON-RPC response"       reading failed, the line is not UTF-8, or the
//                                            line exceeds kMaxResponseLineBytes
//   "Failed to parse JSON-RPC response"      no answer, or not one JSON-RPC response
boost::asio::awaitable<base::Result<types::JsonRpcResponse>> jsonrpc_line_call(
    IpcStream stream, types::JsonRpcRequest request);

// Where and how an exchange traces its two lines: the logger and the text put before each line.
struct LineCallLog {
  std::shared_ptr<spdlog::logger> logger;
  std::string_view sending;   // e.g. "Sending JSON-RPC request: "
  std::string_view received;  // e.g. "Received JSON-RPC response: "
};

// As jsonrpc_line_call, tracing under the caller's logger and texts, the response read with
// `null_result`.
boost::asio::awaitable<base::Result<types::JsonRpcResponse>> jsonrpc_line_call(
    IpcStream stream, types::JsonRpcRequest request, LineCallLog log_lines,
    types::NullResult null_result = types::NullResult::kAbsent);

// As jsonrpc_line_call, with the connection signal 0xEC 0x01 sent before the request.
boost::asio::awaitable<base::Result<types::JsonRpcResponse>> jsonrpc_signalled_line_call(
    IpcStream stream, types::JsonRpcRequest request);

// As jsonrpc_signalled_line_call, the response in its JSON value form
// (JsonRpcResponse::to_json_value), a null result kept as "result": null (NullResult::kKept). An
// "error" member that is not a readable error object (a code without a string message, say) is
// kept as it came instead of failing the parse, so that the caller judges the peer's refusal
// whatever its form.
boost::asio::awaitable<base::Result<boost::json::value>> jsonrpc_signalled_line_reply(
    IpcStream stream, types::JsonRpcRequest request);

// The pieces of the line calls above, for a caller that makes its exchange through
// call_provider (provider_call.hpp) and keeps their texts and traces.

// The traces of the line calls under core::ipc: "Sending JSON-RPC: " ("Sending kavrel+JSON-RPC: "
// when signalled) and "Received JSON-RPC: ".
LineCallLog ipc_line_log(bool signalled);
// The request's text, traced; "Failed to serialize JSON-RPC request" (undelivered) when it is not
// valid JSON text.
base::Result<std::string> line_call_request(const types::JsonRpcRequest& request,
                                            const LineCallLog& log_lines);
// The reply line trimmed and traced. A failed read is "Failed to read JSON-RPC response" above
// its cause; any other failure is its own error unchanged.
base::Result<std::string> line_call_reply(ExchangeResult outcome, const LineCallLog& log_lines);
// The trimmed reply as one response; "Failed to parse JSON-RPC response" when it is not one.
base::Result<types::JsonRpcResponse> line_call_response(
    std::string_view reply, types::NullResult null_result = types::NullResult::kAbsent);

// Connects to `endpoint` and makes one exchange there. A failed connect is
// "Failed to connect to {endpoint text}" with the I/O error as its cause. No time limit of its
// own: callers bound the whole call.
boost::asio::awaitable<base::Result<types::JsonRpcResponse>> jsonrpc_call_unix(
    types::TransportEndpoint endpoint, types::JsonRpcRequest request);

// As jsonrpc_call_unix, tracing under the caller's logger and texts. A failed connect is marked
// undelivered: nothing was sent.
boost::asio::awaitable<base::Result<types::JsonRpcResponse>> jsonrpc_call_at(
    types::TransportEndpoint endpoint, types::JsonRpcRequest request, LineCallLog log_lines,
    types::NullResult null_result = types::NullResult::kAbsent);

// The exchange itself, on an open stream: the connection signal 0xEC 0x01 when `signal`, the
// request text and a newline, then the first reply line. The stream stays open. `nothing_waiting`
// says that the caller has just seen nothing waiting on the stream (an idle connection's peek),
// with no turn of the loop since, so the reply is waited for without a read that cannot succeed.
// A reply line longer than `max_bytes` fails the read.
boost::asio::awaitable<ExchangeResult> exchange_line_on(
    IpcStream& stream, std::string_view request_text, bool signal, bool nothing_waiting = false,
    std::size_t max_bytes = kMaxResponseLineBytes);

// The response in its JSON value form (JsonRpcResponse::to_json_value), read from a reply line as
// jsonrpc_signalled_line_reply reads it.
base::Result<boost::json::value> reply_value(std::string_view line);

// "Empty JSON-RPC response from {endpoint text}": what a caller makes of an answer from `endpoint`
// that carries neither a result nor an error (a forward counts a null result as none too).
// Nothing says that such a call ran, so no caller takes it for a success.
base::ErrorChain empty_response_error(const types::TransportEndpoint& endpoint);

// Pieces shared with the connection pool.

// The request's compact text. Fails when a text inside it is not valid UTF-8, since the result
// would not be JSON.
base::Result<std::string> serialize_request(const types::JsonRpcRequest& request);
// The same for a request written straight from its parts, none of them copied.
base::Result<std::string> serialize_request(std::string_view method,
                                            const boost::json::value& params,
                                            const boost::json::value& id);

// Reads one line: everything up to and including the first newline, or up to the end of the
// stream when none comes. Bytes after the newline are dropped. An empty text means the peer
// closed without sending anything. Fails with the I/O error, or when the line is longer than
// `max_bytes` (newline excluded) or is not valid UTF-8.
boost::asio::awaitable<base::Result<std::string>> read_line(
    IpcStream& stream, std::size_t max_bytes = kMaxResponseLineBytes);

}  // namespace halvex::core::ipc
