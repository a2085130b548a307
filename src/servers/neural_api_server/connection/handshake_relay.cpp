/*
 * Carries a client through the zrqn handshake line by line and turns the result into a decision
 * about its connection. admit_signalled_connection runs accept_zrqn_handshake, which alternates
 * between the client's lines and two calls to the security vantle; what the first call returns is
 * fed into the second. A step that fails ends the handshake at once with a HandshakeFailure, whose
 * error kind then selects the policy branch. A first line that was no ClientHello travels inside
 * that failure together with its parsed form, because it is already consumed from the connection
 * and cannot be read again.
 */
#include "servers/neural_api_server/connection/handshake_relay.hpp"

#include "base/json/read.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/secure_channel/handshake_messages.hpp"
#include "core/secure_channel/zrqn_config.hpp"
#include "core/secure_channel/zrqn_constants.hpp"
#include "servers/neural_api_server/connection/zrqn_negotiate.hpp"
#include "servers/neural_api_server/dispatch/message.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/error.hpp>

#include <spdlog/spdlog.h>

#include <utility>

namespace halvex::neural_api_server {
namespace {

namespace asio = boost::asio;
namespace sc = core::secure_channel;
using core::method_gate::CallerOrigin;
using sc::ZrqnError;

using Accepted = boost::system::result<HandshakeOutcome, HandshakeFailure>;

std::shared_ptr<spdlog::logger> handshake_relay_logger() {
  return base::module_logger(base::log_targets::kNeuralApiServerConnection);
}

// Leaves raw_line empty and message at its default read error. The policy looks at those two for
// RawJsonRpc alone, and that failure is built in full where it arises.
HandshakeFailure failure(ZrqnError error) { return HandshakeFailure{std::move(error), {}}; }

ZrqnError error_of(const ReadEnd& end) {
  switch (end.kind) {
    case ReadEnd::Kind::TimedOut:
      return ZrqnError::timeout();
    case ReadEnd::Kind::Closed:
      return ZrqnError::connection_closed();
    case ReadEnd::Kind::TooLong:
      return ZrqnError::io(asio::error::message_size);
    case ReadEnd::Kind::Failed:
      break;
  }
  // A Failed end may carry no I/O code; it is then reported as illegal_byte_sequence, so the
  // resulting error does not hold a code that means success.
  if (end.io) return ZrqnError::io(end.io);
  return ZrqnError::io(
      boost::system::errc::make_error_code(boost::system::errc::illegal_byte_sequence));
}

// A handshake line; every such read is bounded in time and length. The limit is the step's as a
// whole: a client that sends its answer a byte at a time does not stretch it.
asio::awaitable<boost::system::result<std::string, ZrqnError>> read_handshake_line(
    BufferedConnection& connection) {
  auto line =
      co_await connection.read_line(kHandshakeLineLimit, kMaxConnectionLineBytes, LineLimit::Whole);
  if (!line) co_return error_of(line.error());
  co_return std::move(*line);
}

// Appends the newline to the caller's own string, so pass a line without its newline and write it
// once: a second call with the same string would send two newlines.
asio::awaitable<boost::system::result<void, ZrqnError>> write_handshake_line(
    BufferedConnection& connection, std::string& line) {
  line.push_back('\n');
  auto written = co_await connection.write_all(line);
  if (!written) co_return ZrqnError::io(written.error().io_error());
  co_return boost::system::result<void, ZrqnError>{};
}

}  // namespace

// The handshake's steps, from the ClientHello to the HandshakeComplete. Each answer the client
// owes has its own limit (kHandshakeLineLimit, counted from the server's last word, for the whole
// answer), so a slow client within it is served however long the whole handshake takes; the
// calls to the security vantle keep the limit of its client.
asio::awaitable<Accepted> accept_zrqn_handshake(BufferedConnection& connection) {
  const auto log = handshake_relay_logger();
  // This test has to stay ahead of the first read. After Skipped the caller goes on serving the
  // same connection, and a line read here would be lost to it.
  if (!sc::family_id_configured())
    co_return HandshakeOutcome{HandshakeOutcome::Kind::Skipped, {}, std::nullopt};

  auto first = co_await read_handshake_line(connection);
  if (!first) co_return failure(first.error());
  // The line is read once: a ClientHello, or a JSON-RPC message that is served from this read.
  auto message = types::read_jsonrpc_message(base::trim_unicode_white_space(*first));
  // A line that did not parse passes its read error on into the Decoded, so text that is not JSON
  // and JSON that is no ClientHello meet in the one test below.
  auto hello =
      message ? sc::client_hello_of(*message) : json::Decoded<sc::ClientHello>(message.error());
  if (!hello || hello->protocol != sc::kProtocolName) {
    co_return HandshakeFailure{ZrqnError::raw_json_rpc(), std::move(*first), std::move(message)};
  }
  log->debug("ZRQN ClientHello received, delegating to security provider version={}",
             hello->version);

  // The vantle is looked up after the ClientHello has been accepted. A client that sends raw
  // JSON-RPC is therefore reported as RawJsonRpc even where no vantle can be found, and the two
  // cases take different policy branches.
  const auto socket = sc::security_provider_endpoint();
  if (!socket) co_return failure(ZrqnError::security_provider_not_found());

  // Socket and key are passed as copies, since zrqn_session_verify needs both again.
  auto creating = zrqn_session_create(*socket, hello->client_ephemeral_pub);
  auto created = co_await std::move(creating);
  if (!created) co_return failure(created.error());

  std::string server_hello;
  sc::write_server_hello(sc::ServerHello{sc::kProtocolVersion, created->server_ephemeral_pub,
                                         created->challenge, created->session_id},
                         server_hello);
  auto sent = co_await write_handshake_line(connection, server_hello);
  if (!sent) co_return failure(sent.error());

  auto second = co_await read_handshake_line(connection);
  if (!second) co_return failure(second.error());
  // From here on a line that cannot be used just fails the handshake. Its text is not kept, as the
  // first line is the one that may still be answered as a request.
  auto response = sc::challenge_response_or_error(
      sc::parse_challenge_response(base::trim_unicode_white_space(*second)));
  if (!response) co_return failure(response.error());

  // Challenge, server key and session id are taken from `created` and not from the client's second
  // line, which contributes its response alone. The client thus cannot replace the values its
  // answer is checked against.
  auto verifying = zrqn_session_verify(
      *socket,
      ZrqnVerifyRequest{created->challenge, hello->client_ephemeral_pub, response->response,
                        created->server_ephemeral_pub, created->session_id});
  auto verdict = co_await std::move(verifying);
  if (!verdict) co_return failure(verdict.error());

  // The call itself succeeded and its verdict was negative. This is the one failure for which a
  // handshake error line goes to the client; the others return without writing one.
  if (!verdict->verified) {
    auto refusal = sc::handshake_error_text(sc::write_handshake_error(sc::HandshakeError{
        std::string(sc::kHandshakeFailedCode), std::string(sc::kFamilyVerificationReason)}));
    // The client is refused either way; a refusal it cannot receive changes nothing.
    (void)co_await write_handshake_line(connection, refusal);
    co_return failure(ZrqnError::verification_failed());
  }

  // The cipher in the message is the client's own preferred_cipher, passed on with no choice made
  // here. If the message cannot be produced, the handshake ends as a protocol error before
  // anything is sent.
  auto complete = sc::write_handshake_complete(
      sc::HandshakeComplete{response->preferred_cipher, created->session_id});
  if (!complete) co_return failure(ZrqnError::protocol(complete.error().message));
  // Authenticated is returned after this write has succeeded, so a client that is gone by now
  // leaves no session record behind.
  auto confirmed = co_await write_handshake_line(connection, *complete);
  if (!confirmed) co_return failure(confirmed.error());
  log->debug("ZRQN handshake complete session_id={}", created->session_id);
  co_return HandshakeOutcome{HandshakeOutcome::Kind::Authenticated, created->session_id,
                             verdict->session_key};
}

// Trims and reads the line as accept_zrqn_handshake does, so both overloads give the same reply
// for the same line.
std::string enforced_rejection_line(std::string_view raw_line) {
  return enforced_rejection_line(
      raw_line, types::read_jsonrpc_message(base::trim_unicode_white_space(raw_line)));
}

std::string enforced_rejection_line(
    std::string_view raw_line, const boost::system::result<json::Document, json::ReadError>& read) {
  std::optional<boost::json::value> id;
  // The trim removes Unicode white space, but JSON allows just space, tab, line feed and carriage
  // return around a text. A request with id 7 behind a no-break space parses after the trim, yet
  // its reply carries null; behind an ordinary space it carries 7.
  if (read &&
      base::only_json_white_space_around(raw_line, base::trim_unicode_white_space(raw_line))) {
    if (const auto* object = read->value.if_object()) {
      // The id is copied with whatever JSON type it has. An explicit null and a missing id end in
      // the same reply.
      if (const auto* member = object->if_contains("id")) id = *member;
    }
  }
  types::JsonRpcResponse response;
  response.error = types::JsonRpcError{-32000, std::string(kZrqnRequiredMessage), std::nullopt};
  response.id = id ? std::move(*id) : boost::json::value(nullptr);
  return response.serialize() + "\n";
}

asio::awaitable<base::Result<Admission>> admit_signalled_connection(BufferedConnection& connection,
                                                                    ServerHandle server,
                                                                    bool enforce_zrqn,
                                                                    CallerOrigin origin) {
  const auto log = handshake_relay_logger();
  auto accepting = accept_zrqn_handshake(connection);
  auto accepted = co_await std::move(accepting);
  if (accepted) {
    // A skipped handshake has neither session id nor key, so nothing is recorded. enforce_zrqn
    // plays no part until a handshake has failed.
    if (accepted->kind == HandshakeOutcome::Kind::Skipped) co_return Admission::LetIn;
    // Logs whether a key exists, not its bytes.
    log->debug("ZRQN authenticated — proceeding with JSON-RPC session_id={} has_key={}",
               accepted->session_id, accepted->handshake_key.has_value());
    ZrqnSession session;
    session.session_id = accepted->session_id;
    session.handshake_key = accepted->handshake_key;
    // The callback captures `session` by reference and moves from it, so it relies on being run
    // before this call returns.
    server->zrqn_sessions.write(
        [&](ZrqnSessionMap& sessions) { remember_zrqn_session(sessions, std::move(session)); });
    co_return Admission::LetIn;
  }

  auto failed = std::move(accepted).error();
  // Under enforcement each failure ends the connection. In warn-only mode a raw JSON-RPC line and
  // a missing vantle are let in, while the default branch (a timeout, a failed vantle call, a
  // failed verification) closes in both modes.
  switch (failed.error.kind()) {
    case ZrqnError::Kind::RawJsonRpc: {
      if (enforce_zrqn) {
        log->warn("ZRQN enforced: rejecting unauthenticated connection (client sent raw JSON-RPC)");
        const auto rejection = enforced_rejection_line(failed.raw_line, failed.message);
        auto written = co_await connection.write_all(rejection);
        if (!written) co_return written.error();
        co_return Admission::Closed;
      }
      log->warn("ZRQN: client sent raw JSON-RPC without handshake (warn-only mode)");
      // The line is answered here from its earlier read, and whoever serves the connection after
      // LetIn starts with the next one. `message` may hold a read error; it is handed over all the
      // same.
      auto handling =
          handle_read_message(server, std::move(failed.message), origin, connection.caller_link());
      auto reply = co_await std::move(handling);
      // A message may have no reply, as a JSON-RPC notification has none; the connection is let in
      // without a write.
      if (reply) {
        auto written = co_await write_reply_line(connection, *reply);
        if (!written) co_return written.error();
      }
      co_return Admission::LetIn;
    }
    case ZrqnError::Kind::SecurityProviderNotFound:
      if (enforce_zrqn) {
        log->warn("ZRQN enforced but security provider not found — rejecting connection");
        co_return Admission::Closed;
      }
      log->warn("ZRQN: security provider not found, accepting connection without handshake");
      co_return Admission::LetIn;
    default:
      log->warn("ZRQN handshake failed: {}", failed.error.message());
      co_return Admission::Closed;
  }
}

}  // namespace halvex::neural_api_server
