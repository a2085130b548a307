#pragma once

// Every fixed value of the zrqn secure channel that both ends must agree on, in one place: the
// key-derivation labels, the frame layout and its size cap, the handshake time limit and the
// log targets. Peers of the system must use the same labels, or their keys will not match.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace halvex::core::secure_channel {

// HKDF-SHA-256 info labels of the two directional session keys: 19 ASCII bytes each, a common
// 16-byte prefix and a three-letter suffix naming the direction. Chosen by halvex; every peer that
// speaks the encrypted phase with halvex uses exactly these bytes.
inline constexpr std::string_view kSessionKeyLabelPrefix = "halvex-zrqn-key-";
inline constexpr std::string_view kClientToServerLabel = "halvex-zrqn-key-c2s";
inline constexpr std::string_view kServerToClientLabel = "halvex-zrqn-key-s2c";
static_assert(kClientToServerLabel.size() == 19 && kServerToClientLabel.size() == 19);
static_assert(kClientToServerLabel.substr(0, 16) == kSessionKeyLabelPrefix &&
              kServerToClientLabel.substr(0, 16) == kSessionKeyLabelPrefix);

// Sizes of the session keys and of the parts of an encrypted frame.
inline constexpr std::size_t kSessionKeyBytes = 32;
inline constexpr std::size_t kFrameLengthBytes = 4;
inline constexpr std::size_t kFrameNonceBytes = 12;
inline constexpr std::size_t kFrameTagBytes = 16;
// Nonce and tag: what a frame body holds beyond its ciphertext.
inline constexpr std::size_t kFrameOverheadBytes = kFrameNonceBytes + kFrameTagBytes;

// The largest frame body (nonce, ciphertext and tag) a reader accepts; the length field is
// checked against it before any of the body is read or buffered.
inline constexpr std::uint32_t kMaxFrameBodyBytes = 16 * 1024 * 1024;

// The largest plaintext ChaCha20 can encrypt under one nonce (2^32 blocks of 64 bytes, the first
// block kept for the Poly1305 key).
inline constexpr std::uint64_t kMaxChaChaPlaintextBytes = 274'877'906'879;
// The largest plaintext whose frame length still fits the 32-bit length field.
inline constexpr std::uint64_t kMaxFramePlaintextBytes = 0xFFFF'FFFFull - kFrameOverheadBytes;

// Cipher names on the wire.
inline constexpr std::string_view kCipherChaCha20Poly1305 = "chacha20-poly1305";
inline constexpr std::string_view kCipherNull = "null";

// The protocol name a ClientHello carries, and the version every sender writes.
inline constexpr std::string_view kProtocolName = "zrqn";
inline constexpr std::uint8_t kProtocolVersion = 1;

// How long a client waits for each of the server's handshake answers.
inline constexpr std::chrono::seconds kHandshakeReadTimeout{5};
// How long a whole handshake may take on the connecting end, the calls to the security vantle
// included (the accepting end limits each answer its client owes instead).
// Those calls have longer limits of their own: without this one, a security vantle that accepts
// and never answers would hold the handshake for the whole of a call's time, and the plain attempt
// a caller may make after a failed handshake would never come. Between live peers a handshake
// takes a small part of it.
inline constexpr std::chrono::seconds kHandshakeTimeout{5};

// The longest handshake line a reader buffers: far beyond any real message, but a peer that never
// sends a newline cannot make us hold more.
inline constexpr std::size_t kMaxHandshakeLineBytes = 16 * 1024 * 1024;

// The refusal a server sends when the challenge answer is not verified.
inline constexpr std::string_view kHandshakeFailedCode = "handshake_failed";
inline constexpr std::string_view kFamilyVerificationReason = "family_verification";
inline constexpr std::string_view kFamilyVerificationErrorLine =
    R"({"error":"handshake_failed","reason":"family_verification"})";

}  // namespace halvex::core::secure_channel
