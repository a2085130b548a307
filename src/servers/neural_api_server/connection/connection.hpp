#pragma once

// One accepted connection of the Neural API Unix socket, from its first byte to its close: the
// optional kavrel connection signal, the mito-tag of the tiers Mito and Nuclear, the zrqn step
// for signalled connections, and for the others the G65 protocol negotiation, which keeps the
// connection on newline-delimited JSON-RPC or hands it to the binary RPC.

#include "base/error_chain.hpp"
#include "core/ipc/connection.hpp"
#include "core/method_gate/gate.hpp"
#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::neural_api_server {

// How much one read from the stream takes at most.
inline constexpr std::size_t kConnectionReadBufferBytes = 8192;
// The longest JSON-RPC line (newline excluded) a connection buffers.
inline constexpr std::size_t kMaxConnectionLineBytes = 16 * 1024 * 1024;
// A client that connects and stays silent is not kept waiting for longer than this.
inline constexpr std::chrono::seconds kFirstBytesLimit{30};
// The 32 bytes of a mito-tag follow the signal at once; a client that stalls there is dropped.
inline constexpr std::chrono::seconds kMitoTagReadLimit{5};
// A client that stops reading what the server writes to it is not kept for longer than this:
// every write must complete within it, or the connection ends.
inline constexpr std::chrono::seconds kWriteLimit{30};

// The tier a kavrel connection signal names by its first byte.
enum class KavrelTier { Clear, Mito, Nuclear };
// "Clear", "Mito", "Nuclear".
std::string_view to_string(KavrelTier tier);

struct KavrelSignal {
  KavrelTier tier = KavrelTier::Clear;
  std::uint8_t version = 0;
};

// The signal at the start of `bytes`, when there are at least two and the first is 0xEC, 0xED
// or 0xEE.
std::optional<KavrelSignal> parse_kavrel_signal(std::string_view bytes);

// A read that ended without what it waited for.
struct ReadEnd {
  enum class Kind {
    TimedOut,  // the time limit passed
    Closed,    // the peer closed the stream first
    Failed,    // the read failed (`io`), or a line was not valid UTF-8
    TooLong,   // a line grew past its limit without a newline
  };
  ReadEnd() = default;
  ReadEnd(Kind end, boost::system::error_code error = {}) : kind(end), io(error) {}

  Kind kind = Kind::Failed;
  boost::system::error_code io;

  // "read timed out", "unexpected end of stream", the I/O error's text, "stream did not contain
  // valid UTF-8", "line too long".
  std::string message() const;
};

// An accepted stream behind the connection's read buffer. Every read goes through the buffer, so
// bytes that arrived with an earlier line, signal or frame are the start of the next read; writes
// go straight to the stream.
class BufferedConnection {
 public:
  explicit BufferedConnection(core::ipc::IpcStream stream) : stream_(std::move(stream)) {}

  core::ipc::IpcStream& stream() { return stream_; }
  // What has been read from the stream and not consumed yet.
  std::string_view buffered() const { return buffer_; }
  void consume(std::size_t count) { buffer_.erase(0, count); }

  // One read from the stream into the buffer, within `limit`: how many bytes came (0 when the
  // peer closed the stream).
  boost::asio::awaitable<boost::system::result<std::size_t, ReadEnd>> fill_once(
      std::chrono::nanoseconds limit);

  // One line, through its newline (or the last bytes before the peer closed), within `limit`
  // for the whole line. Closed only when the stream ended before any byte of the line.
  boost::asio::awaitable<boost::system::result<std::string, ReadEnd>> read_line(
      std::chrono::nanoseconds limit, std::size_t max_bytes = kMaxConnectionLineBytes);

  // Exactly `count` bytes within `limit` (none for no limit). Closed when the stream ends first.
  boost::asio::awaitable<boost::system::result<std::vector<std::uint8_t>, ReadEnd>> read_exact(
      std::size_t count, std::optional<std::chrono::nanoseconds> limit);

  // Writes all of `bytes` within kWriteLimit ("write timed out" past it); a write that takes
  // nothing is a write-zero error.
  boost::asio::awaitable<base::Result<void>> write_all(std::string_view bytes);

  // The stream and the bytes buffered but not consumed, for a loop that reads on its own.
  core::ipc::IpcStream take_stream() { return std::move(stream_); }
  std::string take_buffered() { return std::move(buffer_); }

 private:
  // One read from the stream, bounded by `deadline` when one is given.
  boost::asio::awaitable<boost::system::result<std::size_t, ReadEnd>> fill_until(
      std::optional<std::chrono::steady_clock::time_point> deadline);

  core::ipc::IpcStream stream_;
  std::string buffer_;
};

// Writes a reply value as one line: its compact text, members in ascending name order, and a
// newline.
boost::asio::awaitable<base::Result<void>> write_reply_line(BufferedConnection& connection,
                                                            const boost::json::value& reply);

// The error reply to a line longer than kMaxConnectionLineBytes.
boost::json::value oversized_line_reply();

// The plain JSON-RPC line loop: one line at a time, each handed to the message handler with the
// connection's `origin` and its reply written as a line, until the client is silent for
// kPlainLineIdleLimit, closes, or a read fails (success), or a reply cannot be written (the
// error). A line past the length limit gets an error reply and ends the connection.
boost::asio::awaitable<base::Result<void>> serve_json_rpc_lines(
    BufferedConnection& connection, ServerHandle server, core::method_gate::CallerOrigin origin);

// The mito-tag check of a Mito or Nuclear connection: reads the 32 bytes after the signal and
// asks for the tag's decoding. True only when the tag is accepted; a check that cannot be made
// refuses the tag, so that a configured check never lets a connection in unchecked.
boost::asio::awaitable<bool> validate_mito_tag(BufferedConnection& connection,
                                               const NeuralApiServer& server);

// The outcome of the G65 negotiation.
enum class WireProtocol { JsonRpc, Tarpc };
struct NegotiationOutcome {
  // LineTooLong: the first line passed the line limit; it gets an error reply and the close.
  enum class Kind { Negotiated, FirstLine, NoHeader, LineTooLong };
  Kind kind = Kind::NoHeader;
  WireProtocol protocol = WireProtocol::JsonRpc;  // Negotiated
  std::string first_line;                         // FirstLine
};

// "tarpc" -> Tarpc; "json-rpc", "json_rpc", "jsonrpc" -> JsonRpc (trimmed, case ignored).
std::optional<WireProtocol> parse_rpc_protocol(std::string_view name);
// The recognised protocols of the pieces of a "PROTOCOLS: " list, in their order.
std::vector<WireProtocol> collect_offered_protocols(std::string_view list);

// Reads the first line within kPlainLineIdleLimit and answers a "PROTOCOLS: " header. Fails only
// when the answer cannot be written ("Failed to write G65 response").
boost::asio::awaitable<base::Result<NegotiationOutcome>> negotiate_protocol(
    BufferedConnection& connection);

// Serves one accepted Unix connection to its end. `enforce_zrqn` is fixed by the accept loop
// when it accepted the connection: true when the connection must complete the zrqn handshake.
// An error is what ended the connection (a reply that could not be written).
boost::asio::awaitable<base::Result<void>> handle_connection(ServerHandle server,
                                                             core::ipc::IpcStream stream,
                                                             bool enforce_zrqn);

// The body of one Unix connection task: handle_connection, its error logged as
// "Connection error: {}".
boost::asio::awaitable<void> serve_unix_connection(ServerHandle server, core::ipc::IpcStream stream,
                                                   bool enforce_zrqn);

}  // namespace halvex::neural_api_server
