#pragma once

// The zrqn step of a connection that opened with the kavrel signal: the server side of the zrqn
// handshake, relayed to the security vantle, and the enforcement policy for clients that do not
// complete it. The server carries the messages between the client and the security vantle and
// keeps the outcome in its session store; it does no cryptography of its own here.

#include "base/error_chain.hpp"
#include "base/json/read.hpp"
#include "core/method_gate/gate.hpp"
#include "core/secure_channel/zrqn_error.hpp"
#include "servers/neural_api_server/connection/connection.hpp"
#include "servers/neural_api_server/connection/security_ops.hpp"
#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::neural_api_server {

// How long the server waits for each of the client's two handshake lines, from its first byte to
// its newline: what the client sends meanwhile does not extend it.
inline constexpr std::chrono::seconds kHandshakeLineLimit{5};

// The -32000 message of a raw JSON-RPC line under enforcement.
inline constexpr std::string_view kZrqnRequiredMessage =
    "ZRQN handshake required. Start halvex with --zrqn-optional or set HALVEX_ZRQN_ENFORCE=0 to "
    "allow unauthenticated connections.";

// How a handshake ended well.
struct HandshakeOutcome {
  enum class Kind {
    Authenticated,  // the security vantle verified the client
    Skipped,        // no family id is configured; nothing was read
  };
  Kind kind = Kind::Skipped;
  std::string session_id;                     // Authenticated
  std::optional<HandshakeKey> handshake_key;  // Authenticated, when the vantle gave one
};

// How it ended otherwise. For RawJsonRpc, `raw_line` is the line read in place of the
// ClientHello, untrimmed, and `message` what types::read_jsonrpc_message made of it trimmed: it
// may still be answered as a request, from that read.
struct HandshakeFailure {
  core::secure_channel::ZrqnError error;
  std::string raw_line;
  boost::system::result<json::Document, json::ReadError> message = json::ReadError();
};

// Runs the server side of the handshake on the connection, asking the security vantle found by
// resolve_security_provider_socket. Each of the client's two lines must come whole within
// kHandshakeLineLimit (Timeout past it), the calls to the security vantle within their client's
// own limit; the whole has no deadline of its own. Touches no server state.
boost::asio::awaitable<boost::system::result<HandshakeOutcome, HandshakeFailure>>
accept_zrqn_handshake(BufferedConnection& connection);

// The reply line (newline included) to a raw JSON-RPC line under enforcement: the -32000 error
// with the request's id, or null when the line is not an object carrying one.
std::string enforced_rejection_line(std::string_view raw_line);
// The same from the line's read (HandshakeFailure::message); an id counts only on a line that
// nothing but JSON white space surrounds, as a JSON text.
std::string enforced_rejection_line(
    std::string_view raw_line, const boost::system::result<json::Document, json::ReadError>& read);

// What the zrqn step decided.
enum class Admission {
  LetIn,   // the caller goes on with serve_after_handshake on the same connection
  Closed,  // the connection ends, successfully
};

// The zrqn step: the handshake, the session record of a completed one, and the policy for the
// rest. An error only when a reply to a raw JSON-RPC line cannot be written. Messages answered
// here are handed over with `origin`.
boost::asio::awaitable<base::Result<Admission>> admit_signalled_connection(
    BufferedConnection& connection, ServerHandle server, bool enforce_zrqn,
    core::method_gate::CallerOrigin origin);

}  // namespace halvex::neural_api_server
