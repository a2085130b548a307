// Any byte string as a deployment graph document: the loader refuses it with a described error
// or gives a graph whose nodes all come out of the topological order (it lets no cycle or dangling
// dependency through). The content hash of the same text is always 64 lower-case hex digits,
// agrees with the stored hash exactly when the stored one equals it, and ignores line ends: LF and
// CR LF texts, with or without a final line end, hash alike.
#include "graph/graph_documents/integrity.hpp"
#include "graph/graph_documents/loader.hpp"
#include "graph/graph_documents/validation.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace gd = halvex::graph_documents;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

namespace {

bool is_lower_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

void check_hash(std::string_view text) {
  const std::string hash = gd::compute_graph_content_hash(text);
  if (!is_lower_hex(hash)) std::abort();
  // Only a text without CR keeps its lines when CR LF ends are put in.
  if (text.find('\r') != std::string_view::npos) return;
  std::string crlf;
  for (const char c : text) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  if (gd::compute_graph_content_hash(crlf) != hash) std::abort();
  if (!text.empty() && text.back() != '\n') {
    std::string ended(text);
    ended.push_back('\n');
    if (gd::compute_graph_content_hash(ended) != hash) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_hash(text);

  // The signature is checked below against a key of our own; the loader would read this
  // machine's trusted keys.
  const gd::GraphLoader loader{gd::known_capability_namespaces(), true};
  auto graph = loader.load_file(text, "graphs/fuzz graph.toml");
  if (!graph) {
    if (graph.error().message().empty()) std::abort();
    return 0;
  }
  if (graph->id.empty()) std::abort();
  if (graph->topological_order().size() != graph->nodes.size()) std::abort();

  const gd::GraphMetadata& metadata = graph->metadata;
  const std::array<gd::SignerKey, 1> trusted{gd::SignerKey{0x3b, 0x6a, 0x27, 0xbc}};
  const gd::IntegrityReport report =
      gd::verify_graph_integrity(text, view_of(metadata.content_hash), view_of(metadata.signature),
                                 view_of(metadata.signed_by), trusted);
  if (report.hash_match.has_value() != metadata.content_hash.has_value()) std::abort();
  if (report.hash_match && *report.hash_match != (*metadata.content_hash == report.computed_hash)) {
    std::abort();
  }
  // Nobody holds the private half of that key, so no signature can verify.
  if (report.signature_valid == true) std::abort();
  return 0;
}
