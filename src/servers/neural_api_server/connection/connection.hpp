#pragma once

// One accepted connection of the Neural API Unix socket, from its first byte to its close: the
// optional kavrel connection signal, the mito-tag of the tiers Mito and Nuclear, the zrqn step
// for signalled connections, and for the others the G65 protocol negotiation, which keeps the
// connection on newline-delimited JSON-RPC or hands it to the binary RPC.

#include "base/error_chain.hpp"
#include "base/json/relay.hpp"
#include "core/ipc/connection.hpp"
#include "core/method_gate/gate.hpp"
#include "graph/neural_executor/node_names.hpp"
#include "servers/neural_api_server/connection/buffered_connection.hpp"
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

// A client that connects and stays silent is not kept waiting for longer than this.
inline constexpr std::chrono::seconds kFirstBytesLimit{30};
// The 32 bytes of a mito-tag follow the signal at once; a client that stalls there is dropped.
inline constexpr std::chrono::seconds kMitoTagReadLimit{5};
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

// Writes a reply as one line: its compact text, members in ascending name order, and a newline.
boost::asio::awaitable<base::Result<void>> write_reply_line(BufferedConnection& connection,
                                                            const json::Relayed& reply);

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

// The protocol names are shared with the graph executor's name tables.
using neural_executor::parse_rpc_protocol;
using neural_executor::WireProtocol;

// The outcome of the G65 negotiation.
struct NegotiationOutcome {
  // LineTooLong: the first line passed the line limit; it gets an error reply and the close.
  enum class Kind { Negotiated, FirstLine, NoHeader, LineTooLong };
  Kind kind = Kind::NoHeader;
  WireProtocol protocol = WireProtocol::JsonRpc;  // Negotiated
  std::string first_line;                         // FirstLine
};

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
