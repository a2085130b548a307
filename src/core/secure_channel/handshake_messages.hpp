#pragma once

// The zrqn handshake messages: four lines exchanged on a fresh vantle connection before its first
// JSON-RPC message. Each message is the compact JSON text of one object, members in the order
// below, followed by one newline:
//
//   1. client: ClientHello        {"protocol":"zrqn","version":1,"client_ephemeral_pub":"..."}
//   2. server: ServerHello        {"version":1,"server_ephemeral_pub":"...","challenge":"...",
//                                  "session_id":"..."}
//   3. client: ChallengeResponse  {"response":"...","preferred_cipher":"..."}
//   4. server: HandshakeComplete  {"cipher":"...","session_id":"..."}
//
// The server may answer either of its steps with a HandshakeError {"error":"...","reason":"..."}.
// Readers take a line trimmed of white space, skip members they do not know, refuse repeated
// members, wrong types and trailing text, and also accept the record as an array of its members.

#include "base/asio/deadline.hpp"
#include "base/json/decode.hpp"
#include "base/json/read.hpp"
#include "base/unicode_text.hpp"
#include "core/secure_channel/zrqn_constants.hpp"
#include "core/secure_channel/zrqn_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::core::secure_channel {

// The client's opening line.
struct ClientHello {
  std::string protocol{kProtocolName};
  std::uint8_t version = kProtocolVersion;
  std::string client_ephemeral_pub;
};

// The server's answer to a ClientHello, with values from its security vantle.
struct ServerHello {
  std::uint8_t version = kProtocolVersion;
  std::string server_ephemeral_pub;
  std::string challenge;
  std::string session_id;
};

// The client's answer to the challenge.
struct ChallengeResponse {
  std::string response;
  // What a reader takes when the member is missing.
  std::string preferred_cipher{kCipherNull};
};

// The server's confirmation that the answer was verified.
struct HandshakeComplete {
  std::string cipher;
  std::string session_id;
};

// A server's refusal, in place of a ServerHello or a HandshakeComplete.
struct HandshakeError {
  std::string error;
  std::string reason;
};

// Member writers behind every message: a comma unless the member is the object's first, the
// escaped key, a colon and the value.
void serialize_str_entry(std::string& out, bool first, std::string_view key,
                         std::string_view value);
void serialize_version_entry(std::string& out, bool first, std::uint8_t version);

// The client's lines, newline included, ready for one complete write.
boost::system::result<std::string, ZrqnError> write_client_hello_line(const ClientHello& hello);
boost::system::result<std::string, ZrqnError> write_challenge_response_line(
    const ChallengeResponse& response);

// The server's messages without the newline, which the server appends before writing.
void write_server_hello(const ServerHello& hello, std::string& out);
json::Decoded<std::string> write_handshake_complete(const HandshakeComplete& complete);
json::Decoded<std::string> write_handshake_error(const HandshakeError& error);

// The written HandshakeError, or after a writer failure the fixed family-verification refusal
// (with a warning naming the failure).
std::string handshake_error_text(json::Decoded<std::string> written);

// Readers of one trimmed line.
json::Decoded<ClientHello> parse_client_hello(std::string_view line);
// The same for a line already read, its repetitions listed: the line may be a JSON-RPC message
// instead, and is then served from that one read.
json::Decoded<ClientHello> client_hello_of(const json::Document& document);
json::Decoded<ServerHello> parse_server_hello(std::string_view line);
json::Decoded<ChallengeResponse> parse_challenge_response(std::string_view line);
json::Decoded<HandshakeComplete> parse_handshake_complete(std::string_view line);
json::Decoded<HandshakeError> parse_handshake_error(std::string_view line);

// The server's reading of the client's third line: the record, or Protocol with
// "invalid ChallengeResponse: " and the reader's error.
boost::system::result<ChallengeResponse, ZrqnError> challenge_response_or_error(
    json::Decoded<ChallengeResponse> parsed);

// How a client reads one of the server's answers from a received line: trimmed; a HandshakeError
// gives Protocol "handshake rejected: {reason}"; otherwise the expected record, or Protocol
// "parse: {reader error}". Nothing else about the record is checked.
boost::system::result<ServerHello, ZrqnError> server_hello_from_line(std::string_view line);
boost::system::result<HandshakeComplete, ZrqnError> handshake_complete_from_line(
    std::string_view line);

// The "id" member of a JSON-RPC object (null included), or none for anything else.
std::optional<boost::json::value> extract_request_id(boost::json::value value);

// The buffered reading side of one connection during a handshake: the stream and the bytes
// already taken from it but not yet consumed. One reader serves the whole handshake, so bytes
// that follow an answer stay here for whoever reads next.
template <class AsyncReadStream>
struct HandshakeReader {
  AsyncReadStream& stream;
  std::string buffered;
};

namespace detail {

// Reads one line (through the first newline, or to the end of the stream) within the handshake
// time limit. Bytes taken for a line that timed out are dropped.
template <class AsyncReadStream>
boost::asio::awaitable<boost::system::result<std::string, ZrqnError>> read_answer_line(
    HandshakeReader<AsyncReadStream>& reader) {
  constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto outcome = co_await base::with_deadline(
      boost::asio::async_read_until(
          reader.stream, boost::asio::dynamic_buffer(reader.buffered, kMaxHandshakeLineBytes), '\n',
          kAsTuple),
      kHandshakeReadTimeout);
  if (!outcome) {
    reader.buffered.clear();
    co_return ZrqnError::timeout();
  }
  auto [ec, length] = *outcome;
  std::string line;
  if (!ec) {
    line = reader.buffered.substr(0, length);
    reader.buffered.erase(0, length);
  } else if (ec == boost::asio::error::eof) {
    line = std::move(reader.buffered);
    reader.buffered.clear();
    if (line.empty()) co_return ZrqnError::connection_closed();
  } else {
    co_return ZrqnError::io(ec);
  }
  if (!base::is_valid_utf8(line)) {
    co_return ZrqnError::io(
        boost::system::errc::make_error_code(boost::system::errc::illegal_byte_sequence));
  }
  co_return line;
}

}  // namespace detail

// The server's answer to the ClientHello, read within 5 seconds: Timeout, Io, ConnectionClosed,
// or the outcome of server_hello_from_line.
template <class AsyncReadStream>
boost::asio::awaitable<boost::system::result<ServerHello, ZrqnError>> read_server_hello(
    HandshakeReader<AsyncReadStream>& reader) {
  auto line = co_await detail::read_answer_line(reader);
  if (!line) co_return line.error();
  co_return server_hello_from_line(*line);
}

// The server's answer to the ChallengeResponse, read as read_server_hello reads its answer.
template <class AsyncReadStream>
boost::asio::awaitable<boost::system::result<HandshakeComplete, ZrqnError>> read_handshake_complete(
    HandshakeReader<AsyncReadStream>& reader) {
  auto line = co_await detail::read_answer_line(reader);
  if (!line) co_return line.error();
  co_return handshake_complete_from_line(*line);
}

}  // namespace halvex::core::secure_channel
