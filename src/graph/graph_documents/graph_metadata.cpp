#include "graph/graph_documents/graph_metadata.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

namespace halvex::graph_documents {
namespace {

constexpr std::array<std::string_view, 10> kNamedKeys{
    "family_id",         "author",        "created",      "category",  "composition",
    "composition_model", "genetics_tier", "content_hash", "signature", "signed_by"};

// Stores a successful read in its field; a failure leaves the field alone and is returned.
template <class T, class Field>
std::optional<DecodeError> keep(Decoding<T> read, Field& field) {
  if (!read) return std::move(read.error());
  field = std::move(*read);
  return std::nullopt;
}

// Reads the named key `index` of kNamedKeys into its field of `metadata`.
std::optional<DecodeError> read_named(std::size_t index, const toml::node& value,
                                      GraphMetadata& metadata) {
  switch (index) {
    case 0:
      return keep(read_text(value), metadata.family_id);
    case 1:
      return keep(read_text(value), metadata.author);
    case 2:
      return keep(read_text(value), metadata.created);
    case 3:
      return keep(read_word<GraphCategory>(value, "GraphCategory", graph_category_from_text),
                  metadata.category);
    case 4:
      return keep(read_word<Composition>(value, "Composition", composition_from_text),
                  metadata.composition);
    case 5:
      return keep(
          read_word<CompositionModel>(value, "CompositionModel", composition_model_from_text),
          metadata.composition_model);
    case 6:
      return keep(read_word<GeneticsTier>(value, "GeneticsTier", genetics_tier_from_text),
                  metadata.genetics_tier);
    case 7:
      return keep(read_text(value), metadata.content_hash);
    case 8:
      return keep(read_text(value), metadata.signature);
    default:
      return keep(read_text(value), metadata.signed_by);
  }
}

}  // namespace

Decoding<GraphMetadata> GraphMetadata::deserialize_toml(const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) {
    // A bare date-time reaches the reader as its one-key marker table, whose key no named
    // field matches: the default record with the marker entry as its only further key.
    if (node.is_date() || node.is_time() || node.is_date_time()) {
      auto stamp = TomlValue::deserialize(node);
      if (!stamp) return std::move(stamp.error());
      GraphMetadata metadata;
      metadata.extra.emplace(std::string(kDatetimeMarker),
                             TomlValue{std::get<TomlDatetime>(stamp->value).text()});
      return metadata;
    }
    return invalid_type(node, "struct GraphMetadata");
  }

  GraphMetadata metadata;
  std::array<bool, kNamedKeys.size()> given{};
  for (const auto& [key, value] : *table) {
    std::size_t index = 0;
    while (index < kNamedKeys.size() && key.str() != kNamedKeys[index]) ++index;
    if (index == kNamedKeys.size()) {
      auto other = TomlValue::deserialize(value);
      if (!other) return in_field(key.str(), value, std::move(other.error()));
      metadata.extra.emplace(std::string(key.str()), std::move(*other));
      continue;
    }
    // A TOML table never repeats a key; the check keeps the reader honest for other sources.
    if (given[index]) {
      return duplicate_field(kNamedKeys[index], value);
    }
    given[index] = true;
    if (auto error = read_named(index, value, metadata)) {
      return in_field(key.str(), value, std::move(*error));
    }
  }
  return metadata;
}

}  // namespace halvex::graph_documents
