#pragma once

// The signature block of a graph document: the three lines content_hash, signature and signed_by
// in its [graph.metadata] table, written by graph signing and read back by graph verification.
// The writer and the reader share the line rule of the content hash (integrity.hpp), so the
// reader gets back exactly what the writer wrote, and re-signing replaces the block without
// changing the hash of the rest.

#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace halvex::graph_documents {

// Why what a signer answered cannot go into a signature block.
enum class SignerAnswerError {
  kSignature,    // neither hexadecimal nor standard base64 of 64 bytes
  kPublicKey,    // neither hexadecimal nor standard base64 of 32 bytes
  kNotVerified,  // no Ed25519 signature of the hash under that key
};

// The signature and signer key as the block stores them and verification reads them: lower-case
// hexadecimal.
struct SignatureBlockValues {
  std::string signature;
  std::string signed_by;

  friend bool operator==(const SignatureBlockValues&, const SignatureBlockValues&) = default;
};

// The block values of a signer's answer for `content_hash`. Security vantles write the signature
// and the public key in hexadecimal (either case) or in standard base64, and the lengths tell the
// two apart (128 or 88 characters for a signature, 64 or 44 for a key). The signature must verify
// under the key it came with, as verification checks it, so that nothing is written as signed
// that could never verify; whether the key is trusted is left to verification.
boost::system::result<SignatureBlockValues, SignerAnswerError> signature_block_values(
    std::string_view content_hash, std::string_view signature, std::string_view public_key);

// The three values a document stores, each absent when no line gives it.
struct GraphSignatureFields {
  std::optional<std::string> content_hash;
  std::optional<std::string> signature;
  std::optional<std::string> signed_by;

  friend bool operator==(const GraphSignatureFields&, const GraphSignatureFields&) = default;
};

// `text` with every signature line removed and the block written anew:
//   content_hash = "<hash>"
//   signature = "<signature>"
//   signed_by = "<key>"
// directly after the first [graph.metadata] header line, or, when the text has none, after the
// remaining text, one LF and a header line of its own. A header line is one whose trimmed text is
// "[graph.metadata]", optionally followed by blanks and a comment, so that a commented header
// gets the block rather than a second header that would define the table twice. Every line of
// the result ends with a single LF (CR LF becomes LF, and CRs that end a line's text are
// dropped), so signing the result again with the same values gives it back unchanged. The values
// are written verbatim, without escaping: a value holding a double quotation mark, a backslash or a
// line break would not read back as written, so callers refuse such values first.
std::string append_graph_signature(std::string_view text, std::string_view content_hash,
                                   std::string_view signature, std::string_view signed_by);

// Whether `line` is the header the block goes under: trimmed of Unicode white space, it is
// "[graph.metadata]", alone or followed by blanks and a comment.
bool is_graph_metadata_header(std::string_view line);

// The content hash that `text` will carry once signed: the hash of what append_graph_signature
// returns for it. It equals the hash of `text` itself unless the text lacks a [graph.metadata]
// header, whose added line the hash then covers too.
std::string signing_content_hash(std::string_view text);

// The stored values, read line by line from the trimmed lines of any table: a line beginning
// with content_hash, else signed_by, else signature gives that key's value when what follows the
// key reads as parse_signature_value does. A later value replaces an earlier one; a line that
// gives none leaves the earlier one in place. Never fails.
GraphSignatureFields parse_graph_signature_fields(std::string_view text);

// The value in what follows a key: blanks, "=", blanks, then the text between a double quotation
// mark and the next one. Nothing is unescaped and whatever follows the closing mark is ignored;
// anything else (no "=", single quotation marks, no closing mark) gives nothing.
std::optional<std::string> parse_signature_value(std::string_view rest);

}  // namespace halvex::graph_documents
