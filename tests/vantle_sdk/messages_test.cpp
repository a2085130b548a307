/*
 * Checks the binary RPC messages from three sides: their exact bytes, their survival through
 * encoding and decoding, and their rendering as JSON. Two templates do the round trips for
 * whichever service they are given, and hand-written hex covers what the encoder would not
 * produce, such as bad tags, leftover bytes and oversized counts. Deadlines are tested apart from
 * messages and then once inside a request, because a deadline that overflows makes the whole
 * request unreadable.
 */
#include "vantle_sdk/messages.hpp"

#include "wire_bytes.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace halvex::vantle_sdk {
namespace {

using testing::hex_bytes;
using testing::to_hex;
using namespace std::chrono_literals;

// Deadline, trace, sampling and id are set to non-default values, so a field lost or swapped on
// the way shows up as an inequality.
template <class Service>
void expect_request_round_trip(typename Service::Call call) {
  BinaryClientMessage<typename Service::Call> message{BinaryRequest<typename Service::Call>{
      {{7, 500}, {{1, 2, 3}, 99, Sampling::Sampled}}, 42, std::move(call)}};
  auto decoded = decode_client_message<Service>(encode_client_message<Service>(message));
  ASSERT_TRUE(decoded) << decoded.error().full();
  EXPECT_EQ(*decoded, message);
}

template <class Service>
void expect_reply_round_trip(typename Service::Reply reply) {
  BinaryResponse<typename Service::Reply> response{3, std::move(reply)};
  auto decoded = decode_response<Service>(encode_response<Service>(response));
  ASSERT_TRUE(decoded) << decoded.error().full();
  EXPECT_EQ(*decoded, response);
}

// The length 0x17 is 23 bytes: request tag, seconds (0A), nanoseconds, sixteen zero trace bytes,
// one more zero, the not-sampled tag 01, request id and call index.
TEST(BinaryRpcMessages, HealthCheckRequestHasThePublishedBytes) {
  BinaryClientMessage<HealthRpc::Call> message{
      BinaryRequest<HealthRpc::Call>{{{10, 0}, {}}, 0, HealthCheckCall{}}};
  auto framed = frame_message(encode_client_message<HealthRpc>(message));
  ASSERT_TRUE(framed);
  EXPECT_EQ(to_hex(*framed),
            "00 00 00 17 00 0A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00");
}

// No length prefix appears here, since only frame_message adds one. Six bytes of id, tags and text
// length (0E is 14), the 14 characters and one uptime byte make 21.
TEST(BinaryRpcMessages, HealthCheckReplyHasThePublishedBytes) {
  BinaryResponse<HealthRpc::Reply> response{0, HealthCheckReply{true, "halvex healthy", 5}};
  const std::string message = encode_response<HealthRpc>(response);
  EXPECT_EQ(message, hex_bytes("00 00 00 01 01 0E") + "halvex healthy" + hex_bytes("05"));
  EXPECT_EQ(message.size(), 21U);
}

TEST(BinaryRpcMessages, EveryCallAndReplyRoundTrips) {
  expect_request_round_trip<HealthRpc>(VersionCall{});
  expect_request_round_trip<DiscoveryRpc>(DiscoverCall{"crypto.sign"});
  expect_request_round_trip<DiscoveryRpc>(
      RegisterCall{{"ferrox", "/run/f.sock", {"crypto"}, {"tarpc", "jsonrpc"}, "fam-1"}});
  expect_request_round_trip<DiscoveryRpc>(UnregisterCall{""});
  expect_request_round_trip<SecurityRpc>(VerifyCall{{0x68, 0x69}, {}, {0xFF}});
  expect_request_round_trip<SecurityRpc>(VerifyLineageCall{"vimble"});

  // A cancel carries no call, so the request helper cannot build it. Its id of 300 does not fit in
  // one byte.
  BinaryClientMessage<HealthRpc::Call> cancel{CancelRequest{{}, 300}};
  auto decoded = decode_client_message<HealthRpc>(encode_client_message<HealthRpc>(cancel));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, cancel);

  // The figures span several integer widths. 251 is 0xFB, the byte that announces a two-byte
  // integer, so it is the smallest value that cannot travel as a single byte.
  expect_reply_round_trip<HealthRpc>(
      HealthMetricsReply{true, 12.5F, 1ULL << 40, 3, 4000000000ULL, 7, 251});
  expect_reply_round_trip<HealthRpc>(VersionReply{"1.2", std::nullopt, "2024", {"a", "b"}});
  // The smallest 64-bit value has no positive counterpart, so an encoding that simply negated it
  // would overflow.
  expect_reply_round_trip<DiscoveryRpc>(
      DiscoverAllReply{{{"lyrion", "/s", {"discovery"}, true, {"tarpc"}, -1700000000},
                        {"x", "", {}, false, {}, std::numeric_limits<std::int64_t>::min()}}});
  expect_reply_round_trip<DiscoveryRpc>(
      ProtocolsReply{{{"tarpc", true, "1", std::nullopt}, {"jsonrpc", false, "2.0", "/s"}}});
  expect_reply_round_trip<DiscoveryRpc>(UnregisterReply{true});
  expect_reply_round_trip<SecurityRpc>(SignReply{true, Bytes{0, 1, 2, 250}, std::nullopt});
  expect_reply_round_trip<SecurityRpc>(LineageVerifyReply{true, "fam", 70000, std::nullopt});

  BinaryResponse<SecurityRpc::Reply> refused{9,
                                             BinaryServerError{ServerErrorKind::TimedOut, "late"}};
  auto refusal = decode_response<SecurityRpc>(encode_response<SecurityRpc>(refused));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, refused);
}

// Two signature bytes become four characters, hence the length 04. The unpadded text below comes
// with a matching length 03, so it is refused for the missing padding and not for a wrong length.
TEST(BinaryRpcMessages, SignaturesTravelAsPaddedBase64Text) {
  BinaryResponse<SecurityRpc::Reply> response{0, SignReply{true, Bytes{0x68, 0x69}, std::nullopt}};
  EXPECT_EQ(encode_response<SecurityRpc>(response),
            hex_bytes("00 00 00 01 01 04") + "aGk=" + hex_bytes("00"));
  // The same reply with the signature unpadded cannot be read at all.
  EXPECT_FALSE(
      decode_response<SecurityRpc>(hex_bytes("00 00 00 01 01 03") + "aGk" + hex_bytes("00")));
}

TEST(BinaryRpcMessages, MalformedMessagesAreRefused) {
  // A valid reply that the first two cases lengthen or shorten by one byte; dropping three
  // characters removes the final " 05".
  const std::string healthy = "00 00 00 01 01 0E" + to_hex("halvex healthy") + " 05";
  // In the last case, reply index 2 is a version reply with empty text and two absent options,
  // then FD introduces an eight-byte little-endian list count of 0x0FFFFFFFFFFFFFFF. Reserving
  // room for that count before comparing it with the bytes left would ask for far too much memory.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"one byte more than the message", hex_bytes(healthy + " 00")},
      {"one byte short", hex_bytes(healthy.substr(0, healthy.size() - 3))},
      {"boolean byte 2", hex_bytes("00 00 00 02 01 0E") + "halvex healthy" + hex_bytes("05")},
      {"option tag 2", hex_bytes("00 00 00 01 02 0E") + "halvex healthy" + hex_bytes("05")},
      {"reply index beyond the last call", hex_bytes("00 00 03")},
      {"outcome index beyond Err", hex_bytes("00 02 00")},
      {"list count larger than the frame",
       hex_bytes("00 00 02 00 00 00 FD FF FF FF FF FF FF FF 0F")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_response<HealthRpc>(c.bytes)) << c.what;
  }
  // A call index the service does not have, and a discover call read as a health call.
  EXPECT_FALSE(decode_client_message<HealthRpc>(
      hex_bytes("00 0A 00 00000000000000000000000000000000 00 01 00 04")));
  // Index 0 is valid in both services, so the refusal comes from the two bytes left over, a length
  // of 1 and the letter "a".
  EXPECT_FALSE(decode_client_message<HealthRpc>(
      hex_bytes("00 0A 00 00000000000000000000000000000000 00 01 00 00 01 61")));
  // The control case: the same request without the leftover bytes reads, so the header is not what
  // fails above.
  EXPECT_TRUE(decode_client_message<HealthRpc>(
      hex_bytes("00 0A 00 00000000000000000000000000000000 00 01 00 00")));
}

// FB introduces a two-byte little-endian integer, so 10 27 is kind 10000. The text after it must
// still be read correctly.
TEST(BinaryRpcMessages, UnknownServerErrorKindsReadAsOther) {
  auto decoded = decode_response<HealthRpc>(hex_bytes("04 01 FB 10 27 01 78"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->request_id, 4U);
  const auto& error = std::get<BinaryServerError>(decoded->outcome);
  EXPECT_EQ(error.kind, ServerErrorKind::Other);
  EXPECT_EQ(error.text, "x");
}

TEST(BinaryRpcDeadlines, CarryNanosecondsAndRefuseOverflow) {
  const auto now = std::chrono::steady_clock::now();
  // A deadline already past gives zero, as the wire duration has no negative values.
  EXPECT_EQ(time_left(now - 1s, now), (WireDuration{0, 0}));
  EXPECT_EQ(time_left(now + 10s + 5ns, now), (WireDuration{10, 5}));

  // Nanoseconds may exceed one second and are carried: 1 s plus 2,500,000,000 ns is 3.5 s.
  auto carried = deadline_from({1, 2'500'000'000U}, now);
  ASSERT_TRUE(carried);
  EXPECT_EQ(*carried - now, 3500ms);
  // These seconds fit in 64 bits but lie beyond the clock's range, so the deadline is capped at
  // the latest time point. Below, the billion nanoseconds carry one more second into a full
  // counter, which is an error instead.
  auto far = deadline_from({std::numeric_limits<std::uint64_t>::max() - 1, 0}, now);
  ASSERT_TRUE(far);
  EXPECT_EQ(*far, std::chrono::steady_clock::time_point::max());
  EXPECT_FALSE(deadline_from({std::numeric_limits<std::uint64_t>::max(), 1'000'000'000U}, now));

  // The same overflow makes a request undecodable.
  EXPECT_FALSE(decode_client_message<HealthRpc>(
      hex_bytes("00 FD FF FF FF FF FF FF FF FF FC 00 CA 9A 3B 00000000000000000000000000000000 "
                "00 01 00 00")));
}

// Comparing serialized text also fixes the order of the keys.
TEST(BinaryRpcJson, RepliesRenderWithNullsForAbsentFields) {
  const auto text = [](const boost::json::value& v) { return boost::json::serialize(v); };
  EXPECT_EQ(text(to_json_value(HealthCheckReply{true, std::nullopt, 5})),
            R"({"healthy":true,"message":null,"uptime_secs":5})");
  // JSON has no NaN, so the figure becomes null.
  EXPECT_EQ(text(to_json_value(HealthMetricsReply{true, std::nanf(""), 1, 2, 3, 4, 5})),
            R"({"healthy":true,"cpu_usage":null,"memory_bytes":1,"active_connections":2,)"
            R"("total_requests":3,"total_errors":4,"avg_latency_us":5})");
  EXPECT_EQ(text(to_json_value(SignReply{true, Bytes{0x68, 0x69}, std::nullopt})),
            R"({"success":true,"signature":"aGk=","error":null})");
  EXPECT_EQ(text(to_json_value(LineageVerifyReply{false, std::nullopt, std::nullopt, "no"})),
            R"({"verified":false,"family_id":null,"generation":null,"error":"no"})");
  EXPECT_EQ(text(to_json_value(std::vector<ServiceInfo>{{"l", "/s", {"d"}, true, {"tarpc"}, -3}})),
            R"([{"name":"l","endpoint":"/s","capabilities":["d"],"healthy":true,)"
            R"("protocols":["tarpc"],"last_seen":-3}])");
  EXPECT_EQ(text(to_json_value(std::vector<ServiceAvailability>{{"t", true, "1", std::nullopt}})),
            R"([{"name":"t","available":true,"version":"1","endpoint":null}])");
}

TEST(BinaryRpcJson, SingleFloatsWidenAndSignaturesArePadded) {
  // A 32-bit figure is widened, not re-read from its shortest decimal.
  const struct {
    // 0.1F is not exactly 0.1, and widening it to double keeps the difference visible.
    float cpu;
    boost::json::value expected;
  } usages[] = {
      {0.5F, 0.5}, {0.1F, 0.10000000149011612}, {-std::numeric_limits<float>::infinity(), nullptr}};
  for (const auto& u : usages) {
    EXPECT_EQ(to_json_value(HealthMetricsReply{true, u.cpu, 0, 0, 0, 0, 0}).at("cpu_usage"),
              u.expected)
        << u.cpu;
  }
  // Three bytes fill four characters without padding, while a fourth byte starts a new group that
  // needs "==". An empty signature is still present, so it renders as an empty string and not as
  // null.
  const struct {
    Bytes signature;
    const char* expected;
  } signatures[] = {{Bytes{1, 2, 3}, "AQID"}, {Bytes{1, 2, 3, 4}, "AQIDBA=="}, {Bytes{}, ""}};
  for (const auto& s : signatures) {
    EXPECT_EQ(to_json_value(SignReply{true, s.signature, std::nullopt}).at("signature"),
              s.expected);
  }
}

}  // namespace
}  // namespace halvex::vantle_sdk
