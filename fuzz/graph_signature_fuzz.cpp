// Any byte string as a graph document to be signed, with signature values cut from the input:
// the signed text reads back exactly the three values written into it, carries the content hash
// that signing promised for it and, unless it ends in an empty line, keeps the hash of a text
// that already had its metadata header and comes back unchanged when signed again.
//
// Input: two bytes giving the lengths of the signature and signer values, those values, then the
// document. Values holding a double quotation mark or a line break are refused by graph signing
// before they reach the writer, so they are left out here too.
#include "graph/graph_documents/integrity.hpp"
#include "graph/graph_documents/signature_block.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace gd = halvex::graph_documents;

namespace {

bool is_writable_value(std::string_view value) {
  return value.find_first_of("\"\r\n") == std::string_view::npos;
}

// What signing must keep of a text: whether it had the header the block goes under, whether a
// line's text ended in a CR (which the writer drops), and whether the last line it keeps is
// empty once its CRs are gone (signing drops one such line).
struct TextTraits {
  bool has_header = false;
  bool has_line_ending_in_cr = false;
  bool last_kept_line_is_empty = false;
};

TextTraits traits_of(std::string_view text) {
  TextTraits traits;
  std::optional<std::string_view> last_kept;
  for (const std::string_view line : gd::graph_text_lines(text)) {
    traits.has_header = traits.has_header || gd::is_graph_metadata_header(line);
    traits.has_line_ending_in_cr = traits.has_line_ending_in_cr || line.ends_with('\r');
    if (!gd::is_signature_line(line)) last_kept = line;
  }
  traits.last_kept_line_is_empty =
      last_kept && last_kept->find_first_not_of('\r') == std::string_view::npos;
  return traits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t signature_size = data[0] % 96;
  const std::size_t signer_size = data[1] % 80;
  if (size < 2 + signature_size + signer_size) return 0;
  const auto* bytes = reinterpret_cast<const char*>(data);
  const std::string_view signature(bytes + 2, signature_size);
  const std::string_view signer(bytes + 2 + signature_size, signer_size);
  const std::string_view text(bytes + 2 + signature_size + signer_size,
                              size - 2 - signature_size - signer_size);
  if (!is_writable_value(signature) || !is_writable_value(signer)) return 0;

  // Whatever the document held, the fields of any text are read without failing.
  (void)gd::parse_graph_signature_fields(text);

  const std::string hash = gd::signing_content_hash(text);
  const std::string signed_text = gd::append_graph_signature(text, hash, signature, signer);

  const gd::GraphSignatureFields expected{hash, std::string(signature), std::string(signer)};
  if (gd::parse_graph_signature_fields(signed_text) != expected) std::abort();
  if (gd::compute_graph_content_hash(signed_text) != hash) std::abort();
  if (signed_text.empty() || signed_text.back() != '\n') std::abort();
  // Signing drops one empty last line of the text it keeps, so only a text without one is signed
  // for good the first time; one that had its header also keeps its hash then, unless a line's
  // text ended in a CR, which the writer drops.
  const TextTraits traits = traits_of(text);
  if (traits.last_kept_line_is_empty) return 0;
  if (gd::append_graph_signature(signed_text, hash, signature, signer) != signed_text) std::abort();
  if (traits.has_header && !traits.has_line_ending_in_cr &&
      gd::compute_graph_content_hash(text) != hash) {
    std::abort();
  }
  return 0;
}
