/*
 * Checks the server side of the cipher negotiation against a guarded map of sessions that the
 * tests fill themselves, with no network involved. A request names a session, the handler picks a
 * cipher, and when that is a ChaCha one and the handshake key and client nonce are present, it
 * makes a server nonce and stores fresh direction keys in the session. The tests read the map back
 * after each call, because the answer carries the cipher and the nonce but the keys can be seen
 * only in the stored session. Later tests cover the bound on the map, then nonce decoding and
 * cipher choice in isolation.
 */
#include "servers/neural_api_server/connection/zrqn_negotiate.hpp"

#include "base/encoding.hpp"
#include "base/json/read.hpp"
#include "core/secure_channel/session_frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::neural_api_server {
namespace {

namespace sc = core::secure_channel;

boost::json::value params_of(std::string_view text) { return json::read(text).value(); }

class ZrqnNegotiateTest : public ::testing::Test {
 protected:
  ZrqnNegotiateTest() {
    // The two sessions differ in one respect: "keyed" holds a 32-byte handshake key of 0x42 bytes
    // and "keyless" has none, so a test can tell a missing key from a missing session.
    sessions_.write([](ZrqnSessionMap& map) {
      ZrqnSession keyed;
      keyed.session_id = "keyed";
      keyed.handshake_key.emplace();
      keyed.handshake_key->fill(0x42);
      map.insert_or_assign("keyed", keyed);
      ZrqnSession keyless;
      keyless.session_id = "keyless";
      map.insert_or_assign("keyless", keyless);
    });
  }

  // Returns a copy taken inside the read, so a later negotiation does not change what a test
  // already holds.
  ZrqnSession session(const std::string& id) {
    return sessions_.read([&](const ZrqnSessionMap& map) { return map.at(id); });
  }

  base::Guarded<ZrqnSessionMap> sessions_;
  const std::string nonce_b64_ = base::base64_encode(std::vector<std::uint8_t>(32, 0xA5));
};

TEST_F(ZrqnNegotiateTest, ParamsWithoutAStringSessionIdFail) {
  // Null, an array, an object without the member and a number in its place must all end in the
  // same message, so the handler may not assume an object or a string.
  for (const auto* text : {"null", "[]", "{}", R"({"session_id":7})"}) {
    const auto result = handle_zrqn_negotiate(sessions_, params_of(text));
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().message(), "zrqn.negotiate requires 'session_id' parameter");
  }
  const auto unknown = handle_zrqn_negotiate(sessions_, params_of(R"({"session_id":"nope"})"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "Unknown session_id: nope");
}

TEST_F(ZrqnNegotiateTest, ChaChaWithKeyAndNonceDerivesTheClientsKeys) {
  const auto result = handle_zrqn_negotiate(
      sessions_, params_of(R"({"session_id":"keyed","preferred_cipher":"CHACHA20-Poly1305",)"
                           R"("client_nonce":")" +
                           nonce_b64_ + "\"}"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->at("allowed"), true);
  EXPECT_EQ(result->at("cipher"), "chacha20-poly1305");
  const std::string server_nonce(result->at("server_nonce").as_string());
  // 32 bytes encode to 4 * 11 = 44 base64 characters, so this length fits a nonce as long as the
  // client's.
  ASSERT_EQ(server_nonce.size(), 44u);

  // The client derives the same keys from what it sent and what it got back.
  const auto decoded_nonce = base::base64_decode(server_nonce);
  ASSERT_TRUE(decoded_nonce.has_value());
  const auto& server_nonce_bytes = *decoded_nonce;
  const std::vector<std::uint8_t> client_nonce(32, 0xA5);
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  // The order of the nonces counts: client first, then server. Swapping them here would give other
  // keys than the handler stored.
  const auto expected = sc::derive_session_keys(key, client_nonce, server_nonce_bytes);
  const auto stored = session("keyed");
  EXPECT_TRUE(stored.cipher_active);
  ASSERT_TRUE(stored.session_keys.has_value());
  EXPECT_EQ(stored.session_keys->client_to_server, expected.client_to_server);
  EXPECT_EQ(stored.session_keys->server_to_client, expected.server_to_client);
  EXPECT_EQ(stored.server_nonce, server_nonce);
}

TEST_F(ZrqnNegotiateTest, CipherIsNullUnlessEverythingForKeysIsThere) {
  struct Case {
    std::string params;
    std::string cipher;
  };
  const std::string nonce = R"(,"client_nonce":")" + nonce_b64_ + "\"";
  // The rows run in order on the same "keyed" session, so the second one also proves that a "null"
  // result switches off a cipher the first one switched on. In the first row the number 7 has to
  // be skipped and not end the search.
  const std::vector<Case> cases = {
      {R"({"session_id":"keyed","ciphers":["null",7,"chacha20-poly1305"])" + nonce + "}",
       "chacha20-poly1305"},
      {R"({"session_id":"keyed")" + nonce + "}", "null"},
      // The preferred cipher decides alone, whatever "ciphers" offers.
      {R"({"session_id":"keyed","preferred_cipher":"aes","ciphers":["chacha20-poly1305"])" + nonce +
           "}",
       "null"},
      {R"({"session_id":"keyed","preferred_cipher":"chacha20-poly1305"})", "null"},
      {R"({"session_id":"keyless","preferred_cipher":"chacha20-poly1305")" + nonce + "}", "null"},
      // An empty nonce still derives: the server nonce alone is the salt.
      {R"({"session_id":"keyed","preferred_cipher":"chacha20-poly1305","client_nonce":""})",
       "chacha20-poly1305"},
  };
  for (const auto& c : cases) {
    const auto result = handle_zrqn_negotiate(sessions_, params_of(c.params));
    ASSERT_TRUE(result.has_value()) << c.params;
    EXPECT_EQ(result->at("cipher"), c.cipher.c_str()) << c.params;
    const auto id = std::string(params_of(c.params).at("session_id").as_string());
    // The stored flag must agree with the cipher in the answer, or one side would encrypt while
    // the other sends plain text.
    EXPECT_EQ(session(id).cipher_active, c.cipher != "null") << c.params;
  }
}

TEST_F(ZrqnNegotiateTest, EachNegotiationReplacesNonceAndKeys) {
  const auto params = params_of(R"({"session_id":"keyed","preferred_cipher":"chacha20-poly1305",)"
                                R"("client_nonce":")" +
                                nonce_b64_ + "\"}");
  // Both calls send identical parameters, so a difference between the results can come only from
  // the server nonce drawn for each.
  const auto first = handle_zrqn_negotiate(sessions_, params).value();
  // Copied out before the second call, which overwrites the keys in the session.
  const auto first_keys = session("keyed").session_keys.value();
  const auto second = handle_zrqn_negotiate(sessions_, params).value();
  EXPECT_NE(first.at("server_nonce"), second.at("server_nonce"));
  EXPECT_NE(session("keyed").session_keys->client_to_server, first_keys.client_to_server);

  // A later "null" negotiation keeps the keys but marks the cipher off.
  const auto off = handle_zrqn_negotiate(sessions_, params_of(R"({"session_id":"keyed"})")).value();
  EXPECT_EQ(off.at("cipher"), "null");
  const auto stored = session("keyed");
  EXPECT_FALSE(stored.cipher_active);
  EXPECT_TRUE(stored.session_keys.has_value());
}

// Every completed handshake of any client leaves a session: past the bound the least recently
// used one makes room, so a new handshake is never refused and an active session stays.
TEST(ZrqnSessionBound, ANewHandshakePushesOutTheLeastRecentlyUsedSession) {
  base::Guarded<ZrqnSessionMap> sessions;
  const auto handshake = [&](const std::string& id) {
    ZrqnSession session;
    session.session_id = id;
    session.handshake_key.emplace();
    session.handshake_key->fill(0x42);
    sessions.write([&](ZrqnSessionMap& map) { remember_zrqn_session(map, std::move(session)); });
  };
  // Offers no cipher, so the answer is "null" and no keys are made. The call still succeeds for a
  // known session and counts as a use of it, which is what the eviction order depends on.
  const auto negotiate = [&](const std::string& id) {
    return handle_zrqn_negotiate(sessions, params_of(R"({"session_id":")" + id + "\"}"));
  };
  const auto size = [&] {
    return sessions.read([](const ZrqnSessionMap& map) { return map.size(); });
  };

  handshake("kept");
  // Starts at 1 because "kept" already takes one place: 1 + (kMaxZrqnSessions - 1) fills the map
  // exactly, with nothing pushed out yet.
  for (std::size_t i = 1; i < kMaxZrqnSessions; ++i) handshake("old-" + std::to_string(i));
  ASSERT_EQ(size(), kMaxZrqnSessions);
  // "kept" is the oldest handshake but is used again; "old-1" is now the least recently used.
  ASSERT_TRUE(negotiate("kept").has_value());
  // Three handshakes past the bound push out three sessions, "old-1" to "old-3", while "kept" was
  // moved out of their way by its negotiation.
  for (int i = 0; i < 3; ++i) handshake("new-" + std::to_string(i));

  EXPECT_EQ(size(), kMaxZrqnSessions);
  EXPECT_TRUE(negotiate("kept").has_value());
  EXPECT_TRUE(negotiate("new-2").has_value());
  EXPECT_TRUE(negotiate("old-4").has_value());
  for (const char* gone : {"old-1", "old-2", "old-3"}) {
    const auto refused = negotiate(gone);
    ASSERT_FALSE(refused.has_value()) << gone;
    EXPECT_EQ(refused.error().message(), std::string("Unknown session_id: ") + gone);
  }
  // A client whose session went handshakes again and negotiates as before.
  handshake("old-1");
  EXPECT_TRUE(negotiate("old-1").has_value());
  // The returning session took the place of another one, so the size stays at the bound.
  EXPECT_EQ(size(), kMaxZrqnSessions);
}

TEST(ClientNonce, HexBase64AndLenientPairs) {
  const std::vector<std::uint8_t> bytes(32, 0xA5);
  // 64 hexadecimal digits are also well-formed base64, which would decode to 48 bytes, so this
  // holds only if hexadecimal is tried first.
  EXPECT_EQ(decode_client_nonce(base::hex_encode(bytes)), bytes);
  EXPECT_EQ(decode_client_nonce(base::base64_encode(bytes)), bytes);
  EXPECT_TRUE(decode_client_nonce("").empty());
  // Too short for hexadecimal, valid base64: read as base64.
  EXPECT_EQ(decode_client_nonce("abcd"), (std::vector<std::uint8_t>{0x69, 0xB7, 0x1D}));
  // Neither: whatever pairs read as bytes; "+f" is 15, "zz" is skipped, the odd "1" too.
  EXPECT_EQ(decode_client_nonce("0a+fzz1"), (std::vector<std::uint8_t>{0x0A, 0x0F}));
}

TEST(ChooseCipher, PreferredThenFirstChaChaThenNull) {
  // The preferred name comes back unchecked. Turning a cipher that cannot be used into "null" is
  // left to handle_zrqn_negotiate, as its "aes" case shows.
  EXPECT_EQ(choose_cipher(params_of(R"({"preferred_cipher":"weird"})")), "weird");
  // "aes" is passed over and the match ignores case, yet the name is returned in the spelling the
  // client offered.
  EXPECT_EQ(choose_cipher(params_of(R"({"ciphers":["aes","XChaCha20"]})")), "XChaCha20");
  EXPECT_EQ(choose_cipher(params_of(R"({"ciphers":"chacha20"})")), "null");
  EXPECT_EQ(choose_cipher(boost::json::value(nullptr)), "null");
}

}  // namespace
}  // namespace halvex::neural_api_server
