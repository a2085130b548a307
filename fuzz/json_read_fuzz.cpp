// Any byte string: the reader either refuses it or gives a value that writes and reads back, and
// a text without repeated members is one Boost.JSON's own parser takes, with the shape it gives
// it: the same containers with the same keys in the same order, the same strings and literals,
// and numbers where it has numbers (the reader's own rules for "-0" and rounding may differ in
// kind or value).
// Where the text can be passed on as it stands, its copy is exactly the sorted writer's text of
// what the reader read, and only text the reader accepts is passed on. A read that does not list
// repeated members refuses the same texts in the same words and builds exactly the same value.
#include "base/json/read.hpp"
#include "base/json/relay.hpp"
#include "base/json/write.hpp"
#include "support/json_same.hpp"

#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

using halvex::test_support::Numbers;
using halvex::test_support::same_values;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = halvex::json::read_document(
      text,
      halvex::json::ReadOptions{halvex::json::kDefaultMaxBytes, halvex::json::Duplicates::kRecord});
  const auto relayed = halvex::json::sorted_text_of(text);
  const auto plain = halvex::json::read(text);
  if (plain.has_value() != document.has_value()) std::abort();
  if (!plain && plain.error().message != document.error().message) std::abort();
  if (plain && !same_values(*plain, document->value, Numbers::kExact)) std::abort();
  if (!document) {
    if (relayed) std::abort();
    return 0;
  }
  if (relayed && *relayed != halvex::json::to_sorted_text(document->value)) std::abort();
  const auto written = halvex::json::to_text(document->value);
  auto again = halvex::json::read(written);
  if (!again || halvex::json::to_text(*again) != written) std::abort();
  if (document->duplicates.empty()) {
    boost::system::error_code ec;
    boost::json::parse_options options;
    options.max_depth = halvex::json::kMaxNesting - 1;
    const auto theirs = boost::json::parse(text, ec, {}, options);
    // The reader takes no text Boost.JSON refuses (it refuses more: numbers past a double).
    if (ec || !same_values(document->value, theirs, Numbers::kAnyNumber)) std::abort();
  }
  return 0;
}
