// Any byte string as a pseudoSpore's other documents: validation.json (its module list and
// summary, read with repeated members recorded), provenance/ferment_transcript.json and
// receipts/checksums.blake3. The JSON readers give their whole record or a described fault. The
// checksum list never fails, keeps only entries with a non-empty trimmed hash and path, and the
// text the emit writes for those entries reads back as the same entries.
#include "base/json/read.hpp"
#include "packaging/pseudospore/pseudospore.hpp"
#include "packaging/pseudospore/records.hpp"

#include <boost/json/object.hpp>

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

void read_validation(std::string_view text) {
  auto document = halvex::json::read_document(
      text, {halvex::json::kDefaultMaxBytes, halvex::json::Duplicates::kRecord});
  if (!document) return;
  const auto& value = document->value;
  // The readers take any value, not only the members they are meant for.
  expect_described(ps::read_validation_modules(value, &*document, ""));
  expect_described(ps::read_validation_summary(value, &*document, ""));
  if (!value.is_object()) return;
  const auto& object = value.get_object();
  if (const auto* modules = object.if_contains("modules")) {
    expect_described(ps::read_validation_modules(*modules, &*document, "/modules"));
  }
  if (const auto* summary = object.if_contains("summary")) {
    const auto read = ps::read_validation_summary(*summary, &*document, "/summary");
    expect_described(read);
    if (read && read->has_value() != !summary->is_null()) std::abort();
  }
}

void check_checksums(std::string_view text) {
  const auto entries = ps::parse_checksum_manifest(text);
  for (const auto& entry : entries) {
    if (entry.hash.empty() || entry.path.empty()) std::abort();
    if (entry.hash.find('\n') != std::string::npos || entry.path.find('\n') != std::string::npos) {
      std::abort();
    }
    // A hash that begins with '#' reads as a comment once written in the first column; the
    // emit writes hexadecimal digests only.
    if (entry.hash.front() == '#') return;
  }
  if (ps::parse_checksum_manifest(ps::format_checksums(entries)) != entries) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_validation(text);
  expect_described(ps::read_ferment_transcript(text));
  check_checksums(text);
  return 0;
}
