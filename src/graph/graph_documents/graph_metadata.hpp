#pragma once

// The `metadata` table of a deployment graph: who made the graph and what it is for, the
// genetics tier it claims and its integrity marks (content hash, signature, signer key).
//
// The graph loader acts on the tier and the three integrity marks; every other field travels
// with the graph without driving anything. Keys this record does not name are kept, with their
// values, in `extra`, so that a document written for a newer release loses nothing here.

#include "graph/graph_documents/decoding.hpp"
#include "graph/graph_documents/enumerations.hpp"
#include "graph/graph_documents/param_value.hpp"

#include <toml++/toml.h>

#include <optional>
#include <string>

namespace halvex::graph_documents {

struct GraphMetadata {
  // Every named field is absent unless its key is given; the empty string is a value. An absent
  // genetics tier is not the tier none, though neither makes the loader demand a signature.
  std::optional<std::string> family_id;
  std::optional<std::string> author;
  // Free text, never parsed: a TOML date-time literal here is refused, not converted.
  std::optional<std::string> created;
  std::optional<GraphCategory> category;
  std::optional<Composition> composition;
  std::optional<CompositionModel> composition_model;
  std::optional<GeneticsTier> genetics_tier;
  // Hex text as the signing command wrote it; judged by the integrity check, not here.
  std::optional<std::string> content_hash;
  std::optional<std::string> signature;
  std::optional<std::string> signed_by;
  // Every further key of the table. Its keys never coincide with a named key.
  TomlValue::Table extra;

  // The value of the key `metadata` under [graph]: a table (section, inline table or dotted
  // keys). A bare date-time is taken in its marker-table form and so lands in `extra`; any
  // other kind of value is refused. Keys are matched exactly; the first failing named key fails
  // the whole read.
  static Decoding<GraphMetadata> deserialize_toml(const toml::node& node);

  friend bool operator==(const GraphMetadata&, const GraphMetadata&) = default;
};

}  // namespace halvex::graph_documents
