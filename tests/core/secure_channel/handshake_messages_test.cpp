/*
 * Pins the exact text of the ZRQN handshake messages and how they are read back. The writer tests
 * compare whole strings, since member order, escaping and the closing newline are part of the
 * format. The reader tests feed hand-written JSON to the parsers and to the functions that tell an
 * expected record from a refusal. The last group sends bytes through a socket pair and runs the
 * timed readers over it, covering buffering, early close, bad encoding and silence.
 */
#include "core/secure_channel/handshake_messages.hpp"

#include "support/io_run.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace halvex::core::secure_channel {
namespace {

TEST(HandshakeWriters, ClientLinesAreCompactObjectsInMemberOrder) {
  // Only the key is given, so "protocol" and "version" in the expected line come from the struct's
  // defaults. The "+" and "/" of base64 stay unescaped.
  auto hello = write_client_hello_line(ClientHello{.client_ephemeral_pub = "AAAA+/=="});
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello,
            "{\"protocol\":\"zrqn\",\"version\":1,\"client_ephemeral_pub\":\"AAAA+/==\"}\n");

  auto response = write_challenge_response_line(
      ChallengeResponse{.response = "mac", .preferred_cipher = "chacha20-poly1305"});
  ASSERT_TRUE(response);
  EXPECT_EQ(*response, "{\"response\":\"mac\",\"preferred_cipher\":\"chacha20-poly1305\"}\n");
}

// Unlike the client lines, these texts end at the closing brace, so whoever sends them has to add
// the newline that the readers split on.
TEST(HandshakeWriters, ServerMessagesCarryNoNewline) {
  std::string hello;
  write_server_hello(
      ServerHello{
          .version = 1, .server_ephemeral_pub = "pub", .challenge = "c", .session_id = "s-1"},
      hello);
  EXPECT_EQ(hello,
            R"({"version":1,"server_ephemeral_pub":"pub","challenge":"c","session_id":"s-1"})");
  EXPECT_EQ(*write_handshake_complete({"null", "s-1"}), R"({"cipher":"null","session_id":"s-1"})");
  const auto refusal = handshake_error_text(write_handshake_error(
      {std::string(kHandshakeFailedCode), std::string(kFamilyVerificationReason)}));
  EXPECT_EQ(refusal, R"({"error":"handshake_failed","reason":"family_verification"})");
  // The size leaves no room for a terminator: with a newline it would be 60.
  EXPECT_EQ(refusal.size(), 59u);
}

TEST(HandshakeWriters, FailedErrorWriteFallsBackToTheFamilyVerificationLine) {
  // A writer error is passed in place of a text. The fallback is a ready-made constant, so the
  // peer can still be told something when serialising fails.
  EXPECT_EQ(handshake_error_text(json::ReadError::because("writer broke")),
            kFamilyVerificationErrorLine);
}

TEST(HandshakeWriters, TextsAreEscapedAndNeverHoldARawNewline) {
  std::string line = *write_challenge_response_line(
      ChallengeResponse{.response = "a\"b\\c\nd\te\x01\x1f\b\f\r", .preferred_cipher = "é"});
  EXPECT_EQ(line,
            "{\"response\":\"a\\\"b\\\\c\\nd\\te\\u0001\\u001f\\b\\f\\r\","
            "\"preferred_cipher\":\"é\"}\n");
  // The first newline found is also the last character. Line framing rests on this, as a raw
  // newline inside a text would cut the message in two.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(HandshakeReaders, WrittenMessagesReadBack) {
  const ClientHello hello{.protocol = "zrqn", .version = 1, .client_ephemeral_pub = "pub"};
  auto line = *write_client_hello_line(hello);
  auto read = parse_client_hello(base::trim_unicode_white_space(line));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->protocol, "zrqn");
  EXPECT_EQ(read->version, 1);
  EXPECT_EQ(read->client_ephemeral_pub, "pub");
}

// The default is the text "null", not a JSON null, and it applies only when the member is absent:
// an explicit null or a repeated member fails. In the array form the values stand in member order,
// so ["r"] fills response and leaves the cipher to its default.
TEST(HandshakeReaders, ChallengeResponseCipherDefaultsToNullOnlyWhenMissing) {
  auto missing = parse_challenge_response(R"({"response":"r"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->preferred_cipher, "null");
  EXPECT_FALSE(parse_challenge_response(
      R"({"response":"r","preferred_cipher":"a","preferred_cipher":"b"})"));
  EXPECT_FALSE(parse_challenge_response(R"({"response":"r","preferred_cipher":null})"));
  auto array = parse_challenge_response(R"(["r"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->preferred_cipher, "null");
}

TEST(HandshakeReaders, VersionMustBeAnIntegerFrom0To255) {
  // The version is pasted in as raw JSON, which lets the caller try other types: "\"1\"" arrives
  // as a string and "1.0" as a non-integer number.
  const auto with_version = [](std::string_view version) {
    return parse_server_hello(std::string(R"({"version":)") + std::string(version) +
                              R"(,"server_ephemeral_pub":"p","challenge":"c","session_id":"s"})");
  };
  for (const auto* ok : {"0", "1", "255"}) EXPECT_TRUE(with_version(ok)) << ok;
  for (const auto* bad : {"256", "-1", "1.0", "\"1\"", "null"}) {
    EXPECT_FALSE(with_version(bad)) << bad;
  }
}

TEST(HandshakeReaders, MalformedLinesFailToParse) {
  // Each line breaks one rule: trailing text or a second value, a wrong type, a repeated known
  // member, a value that is neither object nor array, an array too short for the required
  // session_id, and empty input.
  for (const auto* line : {
           R"({"cipher":"null","session_id":"s"} x)",
           R"({"cipher":"null","session_id":"s"}{})",
           R"({"cipher":1,"session_id":"s"})",
           R"({"cipher":"null","session_id":"s","session_id":"t"})",
           R"("text")",
           R"(["null"])",
           "",
       }) {
    EXPECT_FALSE(parse_handshake_complete(line)) << line;
  }
  // Repeats are tolerated for a member the record does not know, so "x" may appear twice while
  // "session_id" may not.
  EXPECT_TRUE(parse_handshake_complete(R"({"cipher":"null","session_id":"s","x":1,"x":2})"));
  EXPECT_TRUE(parse_handshake_complete(R"(["null","s"])"));
}

struct AnswerCase {
  std::string_view line;
  std::string_view failure;  // empty when the ServerHello is read
};

// The last row has members of both records. It is no complete ServerHello, but it has error and
// reason, so it counts as a refusal, and the message carries the reason and not the error code.
TEST(ServerAnswers, ServerHelloLines) {
  const AnswerCase cases[] = {
      {R"({"version":1,"server_ephemeral_pub":"p","challenge":"c","session_id":"s","extra":[1]})",
       ""},
      {"  {\"version\":1,\"server_ephemeral_pub\":\"p\",\"challenge\":\"c\",\"session_id\":\"s\"}"
       " \r\n",
       ""},
      {R"({"error":"handshake_failed","reason":"family_verification"})",
       "ZRQN protocol error: handshake rejected: family_verification"},
      {R"({"version":1,"error":"x","reason":"y","session_id":"s"})",
       "ZRQN protocol error: handshake rejected: y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto hello = server_hello_from_line(c.line);
    if (c.failure.empty()) {
      ASSERT_TRUE(hello) << hello.error().message();
      EXPECT_EQ(hello->session_id, "s");
    } else {
      ASSERT_FALSE(hello);
      EXPECT_EQ(hello.error().message(), c.failure);
    }
  }
}

TEST(ServerAnswers, ParseFailuresReportTheExpectedRecordsError) {
  auto no_challenge =
      server_hello_from_line(R"({"version":1,"server_ephemeral_pub":"p","session_id":"s"})");
  ASSERT_FALSE(no_challenge);
  EXPECT_EQ(no_challenge.error().kind(), ZrqnError::Kind::Protocol);
  // text() is the detail alone; message() puts "ZRQN protocol error: " in front of it, as the rows
  // above show.
  EXPECT_EQ(no_challenge.error().text().rfind("parse: ", 0), 0u);
  EXPECT_NE(no_challenge.error().text().find("challenge"), std::string::npos);

  // Without its reason a refusal is no HandshakeError: the expected record's error shows.
  auto half_refusal = handshake_complete_from_line(R"({"error":"handshake_failed"})");
  ASSERT_FALSE(half_refusal);
  EXPECT_EQ(half_refusal.error().text().rfind("parse: ", 0), 0u);
  EXPECT_NE(half_refusal.error().text().find("cipher"), std::string::npos);

  auto refusal = handshake_complete_from_line(R"({"error":"e","reason":"r"})");
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().text(), "handshake rejected: r");
}

// The helper passes a parsed response through and turns a parse error into a protocol error that
// still names the missing member.
TEST(ServerSide, InvalidChallengeResponseIsAProtocolError) {
  auto error = challenge_response_or_error(parse_challenge_response(R"({"preferred_cipher":"x"})"));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().text().rfind("invalid ChallengeResponse: ", 0), 0u);
  EXPECT_NE(error.error().text().find("response"), std::string::npos);
  EXPECT_TRUE(challenge_response_or_error(parse_challenge_response(R"({"response":"r"})")));
}

// Two kinds of nothing are kept apart: an id that is present but null gives a JSON null, while a
// missing id or a value that is not an object gives nullopt.
TEST(ServerSide, ExtractRequestId) {
  EXPECT_EQ(extract_request_id(boost::json::object{{"jsonrpc", "2.0"}, {"id", 7}}),
            boost::json::value(7));
  EXPECT_EQ(extract_request_id(boost::json::object{{"id", nullptr}}), boost::json::value());
  EXPECT_EQ(extract_request_id(boost::json::object{{"method", "x"}}), std::nullopt);
  EXPECT_EQ(extract_request_id(boost::json::array{7}), std::nullopt);
  EXPECT_EQ(extract_request_id(boost::json::value("id")), std::nullopt);
}

// Members are built in the order declared: the sockets need io, and the reader is initialised from
// ours. Moving the reader or io would break that.
class TimedReaders : public ::testing::Test {
 protected:
  TimedReaders() : ours(io), theirs(io) { boost::asio::local::connect_pair(ours, theirs); }

  // Blocks until the text is written, before any reader runs, so it has to fit into the socket's
  // buffer.
  void send(std::string_view text) { boost::asio::write(theirs, boost::asio::buffer(text)); }

  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket ours;
  boost::asio::local::stream_protocol::socket theirs;
  HandshakeReader<boost::asio::local::stream_protocol::socket> reader{ours, {}};
};

TEST_F(TimedReaders, EachReadTakesOneLineAndLeavesTheRestBuffered) {
  // One write carries two full lines and the start of a third, so the first read may take in more
  // than it returns. The second read then has to be served from the reader's buffer.
  send(R"({"version":1,"server_ephemeral_pub":"p","challenge":"c","session_id":"s"})"
       "\n"
       R"({"cipher":"chacha20-poly1305","session_id":"s"})"
       "\n{\"jsonrpc\"");
  auto hello = test_support::run(io, read_server_hello(reader));
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_EQ(hello->challenge, "c");
  auto complete = test_support::run(io, read_handshake_complete(reader));
  ASSERT_TRUE(complete) << complete.error().message();
  EXPECT_EQ(complete->cipher, "chacha20-poly1305");
  EXPECT_EQ(reader.buffered, "{\"jsonrpc\"");
}

// Some bytes arrived before the close, so the unfinished line goes to the parser and fails there,
// instead of being reported as a disconnect.
TEST_F(TimedReaders, HalfLineThenCloseIsAParseError) {
  send(R"({"version":1,"server_ephem)");
  theirs.close();
  auto half = test_support::run(io, read_server_hello(reader));
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().text().rfind("parse: ", 0), 0u);
}

TEST_F(TimedReaders, CloseBeforeAnyByteIsConnectionClosed) {
  theirs.close();
  auto closed = test_support::run(io, read_handshake_complete(reader));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "client disconnected during ZRQN handshake");
}

// The byte 0xff cannot occur in UTF-8. The error kind is Io and not Protocol, so the encoding is
// rejected before the line counts as a message.
TEST_F(TimedReaders, LineThatIsNotUtf8IsAnIoError) {
  send("{\"cipher\":\"\xff\",\"session_id\":\"s\"}\n");
  auto complete = test_support::run(io, read_handshake_complete(reader));
  ASSERT_FALSE(complete);
  EXPECT_EQ(complete.error().kind(), ZrqnError::Kind::Io);
}

// The other end stays open and silent; closing it would give the disconnect error instead of the
// timeout.
TEST_F(TimedReaders, SilentServerTimesOut) {
  auto hello = test_support::run(io, read_server_hello(reader));
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().message(), "ZRQN handshake timed out");
}

}  // namespace
}  // namespace halvex::core::secure_channel
