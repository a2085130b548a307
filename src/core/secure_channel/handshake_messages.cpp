/*
 * Turns the handshake records into compact JSON text and back. Writers append the members in a
 * fixed order through two small entry helpers. Parsers share one path: the text is read with its
 * repetitions listed, repeated members are refused, and a builder fetches members by index and
 * returns either the record or the first error. A client reads the server's lines through a
 * further step that looks for a refusal before it tries the expected record. Reader errors become
 * ZrqnError values only in those outer functions.
 */
#include "core/secure_channel/handshake_messages.hpp"

#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "types/record_members.hpp"

#include <spdlog/spdlog.h>

#include <utility>

namespace halvex::core::secure_channel {
namespace {

using json::Decoded;

// A name's position in a shape is the index that the builders below pass to members.text or
// version_member. Reordering the names means renumbering the builders.
const json::RecordShape kClientHelloShape{
    "struct ClientHello", {"protocol", "version", "client_ephemeral_pub"}, 3};
const json::RecordShape kServerHelloShape{
    "struct ServerHello", {"version", "server_ephemeral_pub", "challenge", "session_id"}, 4};
const json::RecordShape kChallengeResponseShape{
    "struct ChallengeResponse", {"response", "preferred_cipher"}, 1};
const json::RecordShape kHandshakeCompleteShape{
    "struct HandshakeComplete", {"cipher", "session_id"}, 2};
const json::RecordShape kHandshakeErrorShape{"struct HandshakeError", {"error", "reason"}, 2};

// Every message starts from a buffer big enough for the usual line.
constexpr std::size_t kInitialLineCapacity = 128;

// Hands the members of a document read with its repetitions listed to `build`.
template <class Build>
auto record_of(const json::Document& document, const json::RecordShape& shape,
               std::string_view record, Build build)
    -> decltype(build(std::declval<const types::RecordMembers&>())) {
  // Repetitions are refused before any member is fetched, so a builder does not have to choose
  // between two values of one name.
  if (auto repeated = types::refuse_repeated_members(document, "", shape, record); !repeated) {
    return repeated.error();
  }
  auto members = types::RecordMembers::of(document.value, shape, record);
  if (!members) return members.error();
  return build(*members);
}

// Reads the one JSON text of a line and hands its members to `build`.
template <class Build>
auto parse_record(std::string_view line, const json::RecordShape& shape, std::string_view record,
                  Build build) -> decltype(build(std::declval<const types::RecordMembers&>())) {
  // record_of needs the repetitions listed in the document, hence this mode of reading.
  auto document = json::read_document(line, {.duplicates = json::Duplicates::kRecord});
  if (!document) return document.error();
  return record_of(*document, shape, record, std::move(build));
}

// The target type sets the range, so 255 is the largest version that can be held. The number is
// not compared with kProtocolVersion: 7 parses as readily as 1. A conversion error is passed
// through member_error with the index, so that it is tied to its member.
Decoded<std::uint8_t> version_member(const types::RecordMembers& members, std::size_t index) {
  auto value = members.required(index);
  if (!value) return value.error();
  auto number = json::get_int<std::uint8_t>(**value);
  if (!number) return members.member_error(index, number.error());
  return *number;
}

// Shared by parse_client_hello and client_hello_of, so a raw line and an already read document are
// judged alike. Members are fetched in shape order and the first failure is returned. The protocol
// text is not compared with kProtocolName; that is left to the caller.
Decoded<ClientHello> client_hello_from(const types::RecordMembers& members) {
  ClientHello hello;
  auto protocol = members.text(0);
  if (!protocol) return protocol.error();
  auto version = version_member(members, 1);
  if (!version) return version.error();
  auto pub = members.text(2);
  if (!pub) return pub.error();
  hello.protocol = std::move(*protocol);
  hello.version = *version;
  hello.client_ephemeral_pub = std::move(*pub);
  return hello;
}

}  // namespace

// With first false, key "reason" and value "x", this appends ,"reason":"x" to the text. The braces
// around the members are the caller's job.
void serialize_str_entry(std::string& out, bool first, std::string_view key,
                         std::string_view value) {
  if (!first) out.push_back(',');
  json::write_string(out, key);
  out.push_back(':');
  json::write_string(out, value);
}

void serialize_version_entry(std::string& out, bool first, std::uint8_t version) {
  if (!first) out.push_back(',');
  json::write_string(out, "version");
  out.push_back(':');
  json::write_uint(out, version);
}

// With 32 random bytes, which are 44 characters in padded base64, protocol "zrqn" and version 1,
// the line comes to 102 bytes and fits the reserved 128. A longer value only makes the string
// grow.
boost::system::result<std::string, ZrqnError> write_client_hello_line(const ClientHello& hello) {
  std::string out;
  out.reserve(kInitialLineCapacity);
  out.push_back('{');
  serialize_str_entry(out, true, "protocol", hello.protocol);
  serialize_version_entry(out, false, hello.version);
  serialize_str_entry(out, false, "client_ephemeral_pub", hello.client_ephemeral_pub);
  out.append("}\n");
  return out;
}

boost::system::result<std::string, ZrqnError> write_challenge_response_line(
    const ChallengeResponse& response) {
  std::string out;
  out.reserve(kInitialLineCapacity);
  out.push_back('{');
  serialize_str_entry(out, true, "response", response.response);
  serialize_str_entry(out, false, "preferred_cipher", response.preferred_cipher);
  out.append("}\n");
  return out;
}

// Appends to the caller's buffer without clearing it, so text already there stays in front of the
// object.
void write_server_hello(const ServerHello& hello, std::string& out) {
  out.push_back('{');
  serialize_version_entry(out, true, hello.version);
  serialize_str_entry(out, false, "server_ephemeral_pub", hello.server_ephemeral_pub);
  serialize_str_entry(out, false, "challenge", hello.challenge);
  serialize_str_entry(out, false, "session_id", hello.session_id);
  out.push_back('}');
}

Decoded<std::string> write_handshake_complete(const HandshakeComplete& complete) {
  std::string out;
  out.reserve(kInitialLineCapacity);
  out.push_back('{');
  serialize_str_entry(out, true, "cipher", complete.cipher);
  serialize_str_entry(out, false, "session_id", complete.session_id);
  out.push_back('}');
  return out;
}

Decoded<std::string> write_handshake_error(const HandshakeError& error) {
  std::string out;
  out.reserve(kInitialLineCapacity);
  out.push_back('{');
  serialize_str_entry(out, true, "error", error.error);
  serialize_str_entry(out, false, "reason", error.reason);
  out.push_back('}');
  return out;
}

// Gives a refusal to send in either case: a writer failure is logged and replaced by the fixed
// line, so it does not reach the caller as an error.
std::string handshake_error_text(Decoded<std::string> written) {
  if (written) return std::move(*written);
  base::module_logger(base::log_targets::kZrqnClientServer)
      ->warn("Failed to serialize ZRQN handshake error: {}", written.error().message);
  return std::string(kFamilyVerificationErrorLine);
}

Decoded<ClientHello> parse_client_hello(std::string_view line) {
  return parse_record(line, kClientHelloShape, "ClientHello", client_hello_from);
}

Decoded<ClientHello> client_hello_of(const json::Document& document) {
  return record_of(document, kClientHelloShape, "ClientHello", client_hello_from);
}

// The challenge is kept as the text that was received; decoding it is left to the caller, which
// reports bad base64 as an error of its own.
Decoded<ServerHello> parse_server_hello(std::string_view line) {
  return parse_record(line, kServerHelloShape, "ServerHello",
                      [](const types::RecordMembers& members) -> Decoded<ServerHello> {
                        ServerHello hello;
                        auto version = version_member(members, 0);
                        if (!version) return version.error();
                        auto pub = members.text(1);
                        if (!pub) return pub.error();
                        auto challenge = members.text(2);
                        if (!challenge) return challenge.error();
                        auto session = members.text(3);
                        if (!session) return session.error();
                        hello.version = *version;
                        hello.server_ephemeral_pub = std::move(*pub);
                        hello.challenge = std::move(*challenge);
                        hello.session_id = std::move(*session);
                        return hello;
                      });
}

Decoded<ChallengeResponse> parse_challenge_response(std::string_view line) {
  return parse_record(line, kChallengeResponseShape, "ChallengeResponse",
                      [](const types::RecordMembers& members) -> Decoded<ChallengeResponse> {
                        // The record starts out with kCipherNull as its preferred cipher, and that
                        // value stays when the line has only a response.
                        ChallengeResponse response;
                        auto text = members.text(0);
                        if (!text) return text.error();
                        response.response = std::move(*text);
                        // Only a missing member takes the default; null is a value of the wrong
                        // type.
                        if (members.get(1)) {
                          auto cipher = members.text(1);
                          if (!cipher) return cipher.error();
                          response.preferred_cipher = std::move(*cipher);
                        }
                        return response;
                      });
}

Decoded<HandshakeComplete> parse_handshake_complete(std::string_view line) {
  return parse_record(line, kHandshakeCompleteShape, "HandshakeComplete",
                      [](const types::RecordMembers& members) -> Decoded<HandshakeComplete> {
                        auto cipher = members.text(0);
                        if (!cipher) return cipher.error();
                        auto session = members.text(1);
                        if (!session) return session.error();
                        // Filled by position, so the order has to match the fields of the struct.
                        // Both are strings, and the compiler would not notice a swap.
                        return HandshakeComplete{std::move(*cipher), std::move(*session)};
                      });
}

Decoded<HandshakeError> parse_handshake_error(std::string_view line) {
  return parse_record(line, kHandshakeErrorShape, "HandshakeError",
                      [](const types::RecordMembers& members) -> Decoded<HandshakeError> {
                        auto error = members.text(0);
                        if (!error) return error.error();
                        auto reason = members.text(1);
                        if (!reason) return reason.error();
                        return HandshakeError{std::move(*error), std::move(*reason)};
                      });
}

// Leaves a parsed record as it is and only puts the step's name in front of a reader error, so the
// message shows which line was bad.
boost::system::result<ChallengeResponse, ZrqnError> challenge_response_or_error(
    Decoded<ChallengeResponse> parsed) {
  if (parsed) return std::move(*parsed);
  return ZrqnError::protocol("invalid ChallengeResponse: " + parsed.error().message);
}

namespace {

// Looks for a refusal first, then for the expected record. The line {"error":"e","reason":"r"}
// gives "handshake rejected: r"; in the opposite order the same line would come out as a "parse: "
// error about missing members, and the server's reason would be lost. A failed refusal parse is
// the normal case, so its error is dropped.
template <class Record, class Parse>
boost::system::result<Record, ZrqnError> server_answer_from_line(std::string_view line,
                                                                 Parse parse) {
  // Cuts off the newline that read_answer_line leaves on the line. Both parses use this one
  // trimmed text.
  const auto trimmed = base::trim_unicode_white_space(line);
  if (auto refusal = parse_handshake_error(trimmed)) {
    return ZrqnError::protocol("handshake rejected: " + refusal->reason);
  }
  auto record = parse(trimmed);
  if (!record) return ZrqnError::protocol("parse: " + record.error().message);
  return std::move(*record);
}

}  // namespace

// The record type is named outright because it appears only in the template's return type, where
// it cannot be deduced.
boost::system::result<ServerHello, ZrqnError> server_hello_from_line(std::string_view line) {
  return server_answer_from_line<ServerHello>(line, parse_server_hello);
}

boost::system::result<HandshakeComplete, ZrqnError> handshake_complete_from_line(
    std::string_view line) {
  return server_answer_from_line<HandshakeComplete>(line, parse_handshake_complete);
}

// The id is copied out, so it outlives the message, which ends with this call. An object with
// "id":null gives an optional that holds null, while one without the member gives an empty
// optional, so a caller can tell the two apart.
std::optional<boost::json::value> extract_request_id(boost::json::value value) {
  auto* object = value.if_object();
  if (!object) return std::nullopt;
  const auto* id = object->if_contains("id");
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace halvex::core::secure_channel
