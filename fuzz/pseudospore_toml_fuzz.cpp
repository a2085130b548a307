// Any byte string as a pseudoSpore's TOML documents, scope.toml and receipts/environment.toml:
// every record reader either gives its whole record or refuses with a described fault, whatever
// the value under its key is. A text value the emit writes reads back as exactly itself, so no
// value can end its line or its string early.
#include "base/toml_text.hpp"
#include "base/unicode_text.hpp"
#include "packaging/pseudospore/internal/toml_string.hpp"
#include "packaging/pseudospore/records.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ps = halvex::pseudospore;

namespace {

template <class T>
void expect_described(const ps::Read<T>& read) {
  if (!read && read.error().message.empty()) std::abort();
}

void read_scope(const toml::table& table) {
  if (const auto* node = table.get("artifact")) {
    const auto artifact = ps::read_artifact_identity(*node);
    expect_described(artifact);
  }
  if (const auto* node = table.get("source")) expect_described(ps::read_source_ref(*node));
  if (const auto* node = table.get("target")) expect_described(ps::read_target_paper(*node));
  if (const auto* node = table.get("evolution")) expect_described(ps::read_evolution_tiers(*node));
  if (const auto* node = table.get("module")) expect_described(ps::read_pseudo_modules(*node));
}

void read_environment(const toml::table& table) {
  for (const std::string_view key : {"hardware", "software", "timestamps"}) {
    const auto* node = table.get(key);
    if (!node) continue;
    const auto read = ps::read_environment_table(*node);
    expect_described(read);
    // The table is held whole: nothing of it is dropped.
    if (read && node->is_table() && read->size() != node->as_table()->size()) std::abort();
  }
}

void check_string_round_trip(std::string_view text) {
  if (!halvex::base::is_valid_utf8(text)) return;
  const std::string line = ps::internal::toml_string_line("value", text);
  auto parsed = halvex::base::parse_toml(line, "round trip");
  if (!parsed) std::abort();
  const auto read = (*parsed)["value"].value<std::string>();
  if (!read || *read != text || parsed->size() != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_string_round_trip(text);
  auto document = halvex::base::parse_toml(text, "fuzz document");
  if (!document) return 0;
  read_scope(*document);
  read_environment(*document);
  // A record may also stand at the top level of a value that is an array of tables.
  for (const auto& [key, node] : *document) {
    if (node.is_array()) expect_described(ps::read_pseudo_modules(node));
  }
  return 0;
}
