/*
 * Pins down the frame format, the reading of frames from a socket and the derivation of the
 * session keys. encrypt_frame returns a whole frame, made of a 4-byte big-endian length, a 12-byte
 * nonce, the ciphertext and a 16-byte tag, whereas decrypt_frame takes the part after the length.
 * The tests therefore cut the length off with body_of or let read_frame_body consume it. Keys come
 * from simple counting bytes or from derive_session_keys, which gives one key per direction, and
 * fixed expected bytes guard compatibility with other peers.
 */
#include "core/secure_channel/session_frames.hpp"

#include "support/io_run.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::core::secure_channel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Testing i + 1 drops an odd last digit instead of reading past the end, so "a1b" gives the
  // single byte 0xA1, and an empty string gives no bytes.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

SessionKey counting_key(std::uint8_t start) {
  SessionKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(start + i);
  return key;
}

// The result is a view into `frame`, which must outlive it and hold at least the length field.
std::span<const std::uint8_t> body_of(const Bytes& frame) {
  return std::span<const std::uint8_t>(frame).subspan(kFrameLengthBytes);
}

TEST(SessionFrames, RoundTripsWithLengthFieldCountingNonceCiphertextAndTag) {
  const auto key = counting_key(0);
  // Covers an empty message and one of 70'000 bytes, whose length no longer fits in 16 bits:
  // 70'028 is sent as 00 01 11 8C, so the upper header bytes are exercised too.
  for (const auto& text :
       {std::string(), std::string("x"), std::string(R"({"jsonrpc":"2.0","method":"a.b","id":1})"),
        std::string(70'000, 'z')}) {
    SCOPED_TRACE(text.size());
    auto frame = encrypt_frame(key, bytes_of(text));
    ASSERT_TRUE(frame);
    // 32 is the 4-byte length, the 12-byte nonce and the 16-byte tag.
    ASSERT_EQ(frame->size(), text.size() + 32);
    const std::uint32_t n = (std::uint32_t{(*frame)[0]} << 24) |
                            (std::uint32_t{(*frame)[1]} << 16) | (std::uint32_t{(*frame)[2]} << 8) |
                            (*frame)[3];
    // The length field does not count itself. For "x" the frame is 33 bytes long and the field
    // says 29.
    EXPECT_EQ(n, text.size() + 28);
    auto opened = decrypt_frame(key, body_of(*frame));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, bytes_of(text));
  }
}

TEST(SessionFrames, SameMessageSealedTwiceUsesFreshNonces) {
  const auto key = counting_key(7);
  const auto plain = bytes_of("same message");
  auto first = encrypt_frame(key, plain);
  auto second = encrypt_frame(key, plain);
  ASSERT_TRUE(first && second);
  // Key and text are equal, so a difference can come only from the nonce. Repeating a nonce under
  // one key would break the protection ChaCha20-Poly1305 gives.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(*decrypt_frame(key, body_of(*first)), plain);
  EXPECT_EQ(*decrypt_frame(key, body_of(*second)), plain);
}

// A frame sealed by an independent ChaCha20-Poly1305 (RFC 8439) implementation with a chosen
// nonce: our frames are readable by any correct peer and theirs by us.
TEST(SessionFrames, OpensBodySealedByAnotherImplementation) {
  const auto body = from_hex(
      "6465666768696a6b6c6d6e6f4f33d1b9f7cb042298fc2f5dc0a7e8b15ce4fb50bd6adad02525ee7905e7c8b876"
      "32769c73bf238d");
  auto opened = decrypt_frame(counting_key(0), body);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, bytes_of(R"({"jsonrpc":"2.0","id":1})"));
}

TEST(SessionFrames, AnyFlippedBitOfNonceCiphertextOrTagFailsToOpen) {
  const auto key = counting_key(1);
  auto frame = encrypt_frame(key, bytes_of("secret payload"));
  ASSERT_TRUE(frame);
  // The length field is left out because decrypt_frame does not see it; the loop then covers
  // nonce, ciphertext and tag, 12 + 14 + 16 = 42 bytes.
  const Bytes body(frame->begin() + kFrameLengthBytes, frame->end());
  for (std::size_t at = 0; at < body.size(); ++at) {
    // The lowest and the highest bit of each byte are tried, one at a time on a new copy.
    for (const std::uint8_t mask : {0x01, 0x80}) {
      auto tampered = body;
      tampered[at] ^= mask;
      auto opened = decrypt_frame(key, tampered);
      ASSERT_FALSE(opened) << "byte " << at;
      EXPECT_EQ(message(opened.error()), "decryption failed (invalid key or corrupted frame)");
    }
  }
}

TEST(SessionFrames, OtherDirectionsKeyFailsToOpen) {
  const std::array<std::uint8_t, 32> handshake_key{};
  const auto keys =
      derive_session_keys(handshake_key, bytes_of("client nonce"), bytes_of("server nonce"));
  auto frame = encrypt_frame(keys.client_to_server, bytes_of("{}"));
  ASSERT_TRUE(frame);
  auto opened = decrypt_frame(keys.server_to_client, body_of(*frame));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), FrameCryptoError::DecryptionFailed);
  // The same frame opens with the key it was sealed with, so the failure above is due to the key
  // and not to a damaged frame.
  EXPECT_TRUE(decrypt_frame(keys.client_to_server, body_of(*frame)));
}

TEST(SessionFrames, BodyShorterThanNonceAndTagIsTooShort) {
  // One byte less than the 12-byte nonce and 16-byte tag, the largest body that must be refused by
  // size alone.
  const Bytes body(27, 0);
  auto opened = decrypt_frame(counting_key(0), body);
  ASSERT_FALSE(opened);
  EXPECT_EQ(message(opened.error()), "frame too short (need at least 12B nonce + 16B tag)");
  // 28 bytes is long enough to be judged by its tag.
  EXPECT_EQ(decrypt_frame(counting_key(0), Bytes(28, 0)).error(),
            FrameCryptoError::DecryptionFailed);
}

TEST(SessionFrames, ErrorMessages) {
  EXPECT_EQ(message(FrameCryptoError::EncryptionFailed), "encryption failed");
  EXPECT_EQ(message(FrameCryptoError::FrameTooLarge), "frame too large for u32 length header");
}

TEST(SessionFrames, LengthCapIsSixteenMebibytesInclusive) {
  // Read highest byte first, 01 00 00 00 is 16 × 1024 × 1024 = 16'777'216; the second header is
  // one more.
  const std::array<std::uint8_t, 4> at_cap{0x01, 0x00, 0x00, 0x00};
  const std::array<std::uint8_t, 4> over_cap{0x01, 0x00, 0x00, 0x01};
  ASSERT_TRUE(frame_body_length(at_cap));
  EXPECT_EQ(*frame_body_length(at_cap), 16'777'216u);
  EXPECT_FALSE(frame_body_length(over_cap));
}

class FrameStream : public ::testing::Test {
 protected:
  // `io` is declared before the sockets because they are built from it. Tests write on `theirs`
  // and let the code under test read from `ours`.
  FrameStream() : ours(io), theirs(io) { boost::asio::local::connect_pair(ours, theirs); }

  // A blocking write on the thread that reads afterwards, so the data must be small enough for the
  // socket buffer to hold it.
  void send(const Bytes& bytes) { boost::asio::write(theirs, boost::asio::buffer(bytes)); }

  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket ours;
  boost::asio::local::stream_protocol::socket theirs;
};

TEST_F(FrameStream, ReadsFramesBackToBack) {
  const auto key = counting_key(3);
  auto a = encrypt_frame(key, bytes_of("first"));
  auto b = encrypt_frame(key, bytes_of(""));
  ASSERT_TRUE(a && b);
  // Both frames go out in one write, so a reader that took more than the first frame's bytes would
  // spoil the second. The second has an empty text and a body of just 28 bytes.
  Bytes both = *a;
  both.insert(both.end(), b->begin(), b->end());
  send(both);
  for (const auto* expected : {"first", ""}) {
    auto body = test_support::run(io, read_frame_body(ours));
    ASSERT_TRUE(body) << body.error().full();
    EXPECT_EQ(*decrypt_frame(key, *body), bytes_of(expected));
  }
}

TEST_F(FrameStream, OversizeLengthIsRefusedBeforeTheBodyIsRead) {
  // Only the header is sent and the peer stays connected: a reader that waited for the body
  // would never return.
  send({0x01, 0x00, 0x00, 0x01});
  auto body = test_support::run(io, read_frame_body(ours));
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message().find("16777217"), std::string::npos);
}

TEST_F(FrameStream, TruncatedFrameIsAnIoError) {
  // The header promises 0x40 = 64 body bytes and two follow. Closing the peer turns the missing 62
  // into an end of stream instead of an endless wait.
  send({0x00, 0x00, 0x00, 0x40, 0x01, 0x02});
  theirs.close();
  auto body = test_support::run(io, read_frame_body(ours));
  ASSERT_FALSE(body);
  // A stream that ends early must be recognisable as an I/O error, unlike the oversize length
  // above, which is a refusal by the reader.
  EXPECT_TRUE(body.error().io_error());
}

// Known answer for the derivation with this system's labels: a peer that derives other bytes
// from the same inputs cannot talk to us.
TEST(SessionKeysDerivation, MatchesHkdfSha256WithTheSystemLabels) {
  std::array<std::uint8_t, 32> handshake_key{};
  Bytes client_nonce, server_nonce;
  for (std::size_t i = 0; i < 32; ++i) {
    handshake_key[i] = static_cast<std::uint8_t>(i);
    // i % 16 repeats the run, so the client nonce is A0 to AF twice and the server nonce 50 to 5F
    // twice. The expected bytes below hold for exactly these inputs.
    client_nonce.push_back(static_cast<std::uint8_t>(0xA0 + i % 16));
    server_nonce.push_back(static_cast<std::uint8_t>(0x50 + i % 16));
  }
  const auto keys = derive_session_keys(handshake_key, client_nonce, server_nonce);
  EXPECT_EQ(Bytes(keys.client_to_server.begin(), keys.client_to_server.end()),
            from_hex("182d5109d98f2d83844321aa17215af11d1956f9157257f2fb7fb6f16e013c96"));
  EXPECT_EQ(Bytes(keys.server_to_client.begin(), keys.server_to_client.end()),
            from_hex("260671c58485c0de8207a7267908fc0819fea5fcee17d654d1ea312802877756"));
}

TEST(SessionKeysDerivation, DirectionsAndNonceOrderMatter) {
  const auto handshake_key = counting_key(9);
  const auto client_nonce = Bytes(32, 0x11);
  const auto server_nonce = Bytes(32, 0x22);
  const auto keys = derive_session_keys(handshake_key, client_nonce, server_nonce);
  const auto again = derive_session_keys(handshake_key, client_nonce, server_nonce);
  // Same key and same two nonces in the other order: both sides must pass the client's nonce
  // first, or their keys differ.
  const auto swapped = derive_session_keys(handshake_key, server_nonce, client_nonce);
  EXPECT_NE(keys.client_to_server, keys.server_to_client);
  // Derivation has to be repeatable, since each side computes the keys for itself and they are not
  // sent.
  EXPECT_EQ(keys.client_to_server, again.client_to_server);
  EXPECT_EQ(keys.server_to_client, again.server_to_client);
  EXPECT_NE(keys.client_to_server, swapped.client_to_server);
  EXPECT_NE(keys.server_to_client, swapped.server_to_client);
}

TEST(SessionKeysDerivation, AcceptsNoncesOfAnyLength) {
  const auto handshake_key = counting_key(0);
  // 32 and 100 bytes against no bytes at all: neither length is refused, the nonces still
  // influence the keys, and the two directions stay different even without them.
  const auto long_salt = derive_session_keys(handshake_key, Bytes(32, 1), Bytes(100, 2));
  const auto empty_salt = derive_session_keys(handshake_key, Bytes(), Bytes());
  EXPECT_NE(long_salt.client_to_server, empty_salt.client_to_server);
  EXPECT_NE(empty_salt.client_to_server, empty_salt.server_to_client);
}

TEST(SessionKeysDerivation, DebugFormHidesKeyBytes) {
  SessionKeys keys;
  // 0xAB is 171 in decimal, so the search below would find the client key if the pretty form
  // listed its bytes as numbers.
  keys.client_to_server.fill(0xAB);
  keys.server_to_client.fill(0xCD);
  EXPECT_EQ(keys.debug_form().text(),
            R"(SessionKeys { client_to_server: "[REDACTED]", server_to_client: "[REDACTED]" })");
  const auto pretty = keys.debug_form().pretty();
  EXPECT_EQ(pretty.find("171"), std::string::npos);
  EXPECT_NE(pretty.find("    client_to_server: \"[REDACTED]\",\n"), std::string::npos);
}

TEST(CipherNames, OnlyNamesContainingChaCha20MeanEncryption) {
  // Letter case and surrounding text do not matter, as long as "chacha20" appears unbroken.
  for (const auto* name : {"chacha20-poly1305", "CHACHA20-POLY1305", "ChaCha20_Poly1305",
                           "xchacha20-poly1305", "chacha20"}) {
    EXPECT_TRUE(cipher_is_chacha20(name)) << name;
  }
  // Near misses count as no encryption: "chacha-20" is split by the hyphen and "chacha2" lacks the
  // last digit. An empty name and a different real cipher are treated like "null".
  for (const auto* name : {"null", "", "aes-256-gcm", "chacha-20", "chacha2"}) {
    EXPECT_FALSE(cipher_is_chacha20(name)) << name;
  }
}

}  // namespace
}  // namespace halvex::core::secure_channel
