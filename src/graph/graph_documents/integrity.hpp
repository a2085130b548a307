#pragma once

// The content hash of a graph text and the check of the hash and Ed25519 signature a graph
// document carries about itself (its content_hash, signature and signed_by metadata keys).
//
// The hash covers the text itself rather than any reading of it, so every reader of graph
// documents agrees on it; the three metadata lines are left out so that they can be written into
// the document after the hash was computed.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::graph_documents {

// What verify_graph_integrity found. The optional fields are absent when the document gave
// nothing to check; the callers decide what to make of each state.
struct IntegrityReport {
  // The content hash of the text: 64 lower-case hexadecimal digits.
  std::string computed_hash;
  // Absent without a stored hash; true when the stored hash equals `computed_hash` exactly.
  std::optional<bool> hash_match;
  // Absent unless both a signature and a signer key were given.
  std::optional<bool> signature_valid;
  // The signer key text as given.
  std::optional<std::string> signed_by;

  friend bool operator==(const IntegrityReport&, const IntegrityReport&) = default;
};

// An Ed25519 public key as raw bytes.
using SignerKey = std::array<std::uint8_t, 32>;

// The lines of a graph text, shared by the content hash and the signature block: a line ends at
// an LF, and a CR just before that LF belongs to the line end; text after the last LF is a line
// only when it is not empty (a CR at its end stays in it). So "" has no lines, "a\n" one and
// "a\n\n" two, the second empty.
std::vector<std::string_view> graph_text_lines(std::string_view text);

// Whether a line only carries the document's hash or signature: trimmed of Unicode white space,
// it begins with content_hash, signature or signed_by and holds an "=" anywhere. Look-alikes such
// as signature_scheme = 1 count too; writers of graph documents rely on exactly this rule.
bool is_signature_line(std::string_view line);

// The lower-case hex BLAKE3 hash of `text` (UTF-8) over its lines, each followed by one LF,
// leaving out every line that, trimmed of Unicode white space, begins with content_hash,
// signature or signed_by and holds an "=". Lines end at LF, with a CR just before the LF taken as
// part of the line end, so CR LF and LF texts hash alike, as do texts with and without a final
// line end. Never fails.
std::string compute_graph_content_hash(std::string_view text);

// Whether 32 bytes decode to a point of the Ed25519 curve (a canonical y below 2^255 - 19 with an
// x that exists, and no sign bit on x = 0). OpenSSL takes any 32 bytes as a raw public key, so a
// key is checked here before it is used.
bool is_ed25519_curve_point(const SignerKey& key);

// Whether `signature` is an Ed25519 signature, under `key`, of the 64 ASCII characters of
// `computed_hash`, with the key a curve point: the check verify_graph_integrity makes of a stored
// signature, whether the key is trusted aside. A signature of any length but 64 bytes fails.
bool graph_signature_verifies(std::string_view computed_hash,
                              std::span<const std::uint8_t> signature, const SignerKey& key);

// Checks a document's stored hash and signature against its text. The stored hash must equal the
// computed one byte for byte (so an upper-case copy is a mismatch). The signature is valid only
// when `signed_by` decodes from hex to an Ed25519 public key that is a curve point, `signature`
// decodes to 64 bytes, the signature verifies over the 64 ASCII characters of the computed hash,
// and the key is one of `trusted_signers`. Every problem is reported as a false field, never as
// an error or a log line.
IntegrityReport verify_graph_integrity(std::string_view text,
                                       std::optional<std::string_view> stored_hash,
                                       std::optional<std::string_view> signature,
                                       std::optional<std::string_view> signed_by,
                                       std::span<const SignerKey> trusted_signers);

}  // namespace halvex::graph_documents
