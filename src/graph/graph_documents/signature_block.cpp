#include "graph/graph_documents/signature_block.hpp"

#include "base/encoding.hpp"
#include "base/unicode_text.hpp"
#include "graph/graph_documents/integrity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace halvex::graph_documents {
namespace {

constexpr std::string_view kMetadataHeader = "[graph.metadata]";

void append_block(std::string& out, std::string_view content_hash, std::string_view signature,
                  std::string_view signed_by) {
  out += fmt::format("content_hash = \"{}\"\n", content_hash);
  out += fmt::format("signature = \"{}\"\n", signature);
  out += fmt::format("signed_by = \"{}\"\n", signed_by);
}

// The bytes of a value written in hexadecimal or standard base64, when it holds exactly `size`
// bytes in either form. The two forms of one size differ in length, so no text reads both ways.
std::optional<std::vector<std::uint8_t>> decoded_exact(std::string_view text, std::size_t size) {
  auto bytes = text.size() == 2 * size ? base::hex_decode(text) : base::base64_decode(text);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

boost::system::result<SignatureBlockValues, SignerAnswerError> signature_block_values(
    std::string_view content_hash, std::string_view signature, std::string_view public_key) {
  const auto signature_bytes = decoded_exact(signature, 64);
  if (!signature_bytes) return SignerAnswerError::kSignature;
  const auto key_bytes = decoded_exact(public_key, std::tuple_size_v<SignerKey>);
  if (!key_bytes) return SignerAnswerError::kPublicKey;
  SignerKey key{};
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  if (!graph_signature_verifies(content_hash, *signature_bytes, key)) {
    return SignerAnswerError::kNotVerified;
  }
  return SignatureBlockValues{base::hex_encode(*signature_bytes), base::hex_encode(key)};
}

// A header followed by a comment is still that header: adding a header of our own beside it
// would define the table twice in one document.
bool is_graph_metadata_header(std::string_view line) {
  const std::string_view trimmed = base::trim_unicode_white_space(line);
  if (!trimmed.starts_with(kMetadataHeader)) return false;
  const std::string_view rest =
      base::trim_unicode_white_space(trimmed.substr(kMetadataHeader.size()));
  return rest.empty() || rest.front() == '#';
}

std::string append_graph_signature(std::string_view text, std::string_view content_hash,
                                   std::string_view signature, std::string_view signed_by) {
  // The text without its signature lines, joined by single LFs and no LF after the last line.
  // A CR that ends a line's text (before a CR LF, or at the very end) is dropped: once an LF
  // follows it, every reader takes it for part of the line end, so keeping it would make the
  // signed text change again each time it is signed.
  std::string stripped;
  bool first = true;
  for (std::string_view line : graph_text_lines(text)) {
    if (is_signature_line(line)) continue;
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (!first) stripped.push_back('\n');
    stripped.append(line);
    first = false;
  }

  // Cut again: an empty last line of the stripped text is no line of the result.
  const std::vector<std::string_view> lines = graph_text_lines(stripped);
  std::string out;
  out.reserve(stripped.size() + content_hash.size() + signature.size() + signed_by.size() + 64);
  bool placed = false;
  for (const std::string_view line : lines) {
    out.append(line);
    out.push_back('\n');
    if (!placed && is_graph_metadata_header(line)) {
      append_block(out, content_hash, signature, signed_by);
      placed = true;
    }
  }
  if (placed) return out;

  out = std::move(stripped);
  out.push_back('\n');
  out.append(kMetadataHeader);
  out.push_back('\n');
  append_block(out, content_hash, signature, signed_by);
  return out;
}

std::string signing_content_hash(std::string_view text) {
  return compute_graph_content_hash(append_graph_signature(text, "", "", ""));
}

std::optional<std::string> parse_signature_value(std::string_view rest) {
  rest = base::trim_unicode_white_space(rest);
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest = base::trim_unicode_white_space(rest.substr(1));
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  rest.remove_prefix(1);
  const std::size_t closing = rest.find('"');
  if (closing == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, closing));
}

GraphSignatureFields parse_graph_signature_fields(std::string_view text) {
  struct Key {
    std::string_view name;
    std::optional<std::string> GraphSignatureFields::*field;
  };
  // signed_by is tried before signature, so that neither key is mistaken for the other.
  static constexpr Key kKeys[] = {
      {"content_hash", &GraphSignatureFields::content_hash},
      {"signed_by", &GraphSignatureFields::signed_by},
      {"signature", &GraphSignatureFields::signature},
  };
  GraphSignatureFields fields;
  for (const std::string_view line : graph_text_lines(text)) {
    const std::string_view trimmed = base::trim_unicode_white_space(line);
    for (const Key& key : kKeys) {
      if (!trimmed.starts_with(key.name)) continue;
      if (auto value = parse_signature_value(trimmed.substr(key.name.size()))) {
        fields.*key.field = std::move(value);
      }
      break;
    }
  }
  return fields;
}

}  // namespace halvex::graph_documents
