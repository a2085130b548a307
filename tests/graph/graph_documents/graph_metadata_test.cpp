#include "graph/graph_documents/graph_metadata.hpp"

#include "base/toml_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvex::graph_documents {
namespace {

// The `metadata` value of a small [graph] document, read as the document reader would read it.
Decoding<GraphMetadata> read_metadata(std::string_view doc) {
  auto parsed = base::parse_toml(doc, "metadata");
  EXPECT_TRUE(parsed) << parsed.error().description;
  if (!parsed) return DecodeError{};
  const toml::node* metadata = (*parsed)["graph"]["metadata"].node();
  EXPECT_NE(metadata, nullptr) << doc;
  if (metadata == nullptr) return DecodeError{};
  auto read = GraphMetadata::deserialize_toml(*metadata);
  if (!read) {
    auto located = in_field("metadata", *metadata, std::move(read.error()));
    return in_field("graph", *(*parsed).get("graph"), std::move(located));
  }
  return read;
}

GraphMetadata with_tier(std::optional<GeneticsTier> tier) {
  GraphMetadata metadata;
  metadata.genetics_tier = tier;
  return metadata;
}

GraphMetadata with_author(std::string author) {
  GraphMetadata metadata;
  metadata.author = std::move(author);
  return metadata;
}

GraphMetadata with_extra(std::string key, TomlValue value) {
  GraphMetadata metadata;
  metadata.extra.emplace(std::move(key), std::move(value));
  return metadata;
}

TEST(GraphMetadata, TableFormsAndSingleFields) {
  struct Case {
    std::string_view doc;
    GraphMetadata expected;
  };
  GraphMetadata created_stamp;
  created_stamp.created = "1979-05-27T07:32:00Z";
  GraphMetadata created_free;
  created_free.created = "last tuesday, roughly";
  GraphMetadata bad_hash;
  bad_hash.content_hash = "not hex at all";
  const Case cases[] = {
      {"[graph.metadata]\n", GraphMetadata{}},
      {"[graph]\nmetadata = {}\n", GraphMetadata{}},
      {"[graph.metadata]\ngenetics_tier = \"mito_beacon\"\n", with_tier(GeneticsTier::mito_beacon)},
      // "none" is a tier of its own, unlike an absent tier.
      {"[graph.metadata]\ngenetics_tier = \"none\"\n", with_tier(GeneticsTier::none)},
      // Section, inline table and dotted keys are one value.
      {"[graph]\nmetadata = { author = \"ada\" }\n", with_author("ada")},
      {"[graph]\nmetadata.author = \"ada\"\n", with_author("ada")},
      // Text is kept as TOML gives it: escapes resolved, nothing trimmed, the empty text a value.
      {"[graph.metadata]\nauthor = \" Ada\\tL. \"\n", with_author(" Ada\tL. ")},
      {"[graph.metadata]\nauthor = 'C:\\dir'\n", with_author("C:\\dir")},
      {"[graph.metadata]\nauthor = \"\"\"\nline one\nline two\"\"\"\n",
       with_author("line one\nline two")},
      {"[graph.metadata]\nauthor = '''\n  raw \\n '''\n", with_author("  raw \\n ")},
      {"[graph.metadata]\nauthor = \"\"\n", with_author("")},
      // created is free text, never parsed.
      {"[graph.metadata]\ncreated = \"1979-05-27T07:32:00Z\"\n", created_stamp},
      {"[graph.metadata]\ncreated = \"last tuesday, roughly\"\n", created_free},
      // Integrity marks are judged later by the integrity check, not here.
      {"[graph.metadata]\ncontent_hash = \"not hex at all\"\n", bad_hash},
      // Keys are matched exactly: a mis-cased or dashed name is a further key, not the field.
      {"[graph.metadata]\nGenetics_tier = \"nuclear\"\n",
       with_extra("Genetics_tier", TomlValue{std::string("nuclear")})},
      {"[graph.metadata]\nfamily-id = \"f\"\n",
       with_extra("family-id", TomlValue{std::string("f")})},
      // A bare date-time stands for its marker table: the default record plus the marker entry,
      // held as the date-time's text.
      {"[graph]\nmetadata = 1979-05-27T07:32:00Z\n",
       with_extra(std::string(kDatetimeMarker), TomlValue{std::string("1979-05-27T07:32:00Z")})},
      {"[graph]\nmetadata = 07:32:00\n",
       with_extra(std::string(kDatetimeMarker), TomlValue{std::string("07:32:00")})},
  };
  for (const auto& c : cases) {
    const auto read = read_metadata(c.doc);
    ASSERT_TRUE(read) << c.doc << ": " << read.error().describe();
    EXPECT_EQ(*read, c.expected) << c.doc;
  }
  EXPECT_NE(with_tier(GeneticsTier::none), GraphMetadata{});
}

TEST(GraphMetadata, EveryNamedFieldAndFurtherKeys) {
  const auto read = read_metadata(
      "[graph.metadata]\n"
      "family_id = \"fam-1\"\n"
      "author = \"ada\"\n"
      "created = \"2026-01-02\"\n"
      "category = \"lifecycle\"\n"
      "composition = \"nest\"\n"
      "composition_model = \"vellix\"\n"
      "genetics_tier = \"nuclear\"\n"
      "content_hash = \"ab12\"\n"
      "signature = \"cd34\"\n"
      "signed_by = \"ef56\"\n"
      "priority = 7\n"
      "ratio = 0.5\n"
      "draft = false\n"
      "tags = [\"a\", \"b\"]\n"
      "released = 2026-01-02\n"
      "owner = { team = \"core\", seats = [1, 2] }\n");
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(read->family_id, "fam-1");
  EXPECT_EQ(read->author, "ada");
  EXPECT_EQ(read->created, "2026-01-02");
  EXPECT_EQ(read->category, GraphCategory::lifecycle);
  EXPECT_EQ(read->composition, Composition::nest);
  EXPECT_EQ(read->composition_model, CompositionModel::vellix);
  EXPECT_EQ(read->genetics_tier, GeneticsTier::nuclear);
  EXPECT_EQ(read->content_hash, "ab12");
  EXPECT_EQ(read->signature, "cd34");
  EXPECT_EQ(read->signed_by, "ef56");

  // Every further key keeps its value with its kind; no named key lands here.
  TomlValue::Table expected;
  expected.emplace("priority", TomlValue{std::int64_t{7}});
  expected.emplace("ratio", TomlValue{0.5});
  expected.emplace("draft", TomlValue{false});
  expected.emplace("tags", TomlValue{TomlValue::Array{TomlValue{std::string("a")},
                                                      TomlValue{std::string("b")}}});
  expected.emplace("released", TomlValue{TomlDatetime{toml::date{2026, 1, 2}, {}, {}}});
  TomlValue::Table owner;
  owner.emplace("team", TomlValue{std::string("core")});
  owner.emplace(
      "seats", TomlValue{TomlValue::Array{TomlValue{std::int64_t{1}}, TomlValue{std::int64_t{2}}}});
  expected.emplace("owner", TomlValue{std::move(owner)});
  EXPECT_EQ(read->extra, expected);
}

TEST(GraphMetadata, Refusals) {
  struct Case {
    std::string_view doc;
    std::string_view described;
  };
  const Case cases[] = {
      // The value itself is no table.
      {"[graph]\nmetadata = \"signed\"\n",
       "invalid type: string \"signed\", expected struct GraphMetadata for key `graph.metadata` "
       "at line 2 column 12"},
      {"[graph]\nmetadata = 3\n",
       "invalid type: integer `3`, expected struct GraphMetadata for key `graph.metadata` at "
       "line 2 column 12"},
      {"[graph]\nmetadata = true\n",
       "invalid type: boolean `true`, expected struct GraphMetadata for key `graph.metadata` at "
       "line 2 column 12"},
      {"[graph]\nmetadata = []\n",
       "invalid type: sequence, expected struct GraphMetadata for key `graph.metadata` at line 2 "
       "column 12"},
      {"[[graph.metadata]]\nauthor = \"ada\"\n",
       "invalid type: sequence, expected struct GraphMetadata for key `graph.metadata` at line 1 "
       "column 1"},
      // Text fields take only strings; nothing turns another kind into text.
      {"[graph.metadata]\nauthor = 5\nsignature = 6\n",
       "invalid type: integer `5`, expected a string for key `graph.metadata.author` at line 2 "
       "column 10"},
      {"[graph.metadata]\nfamily_id = true\n",
       "invalid type: boolean `true`, expected a string for key `graph.metadata.family_id` at "
       "line 2 column 13"},
      {"[graph.metadata]\ncreated = 1979-05-27T07:32:00Z\n",
       "invalid type: date-time, expected a string for key `graph.metadata.created` at line 2 "
       "column 11"},
      {"[graph.metadata]\ncontent_hash = 1.5\n",
       "invalid type: floating point `1.5`, expected a string for key "
       "`graph.metadata.content_hash` at line 2 column 16"},
      {"[graph.metadata]\nsignature = [\"ab\"]\n",
       "invalid type: sequence, expected a string for key `graph.metadata.signature` at line 2 "
       "column 13"},
      {"[graph.metadata]\nsigned_by = { key = \"ab\" }\n",
       "invalid type: map, expected a string for key `graph.metadata.signed_by` at line 2 "
       "column 13"},
      // Enumeration words are matched exactly.
      {"[graph.metadata]\ngenetics_tier = \"Nuclear\"\n",
       "unknown variant `Nuclear`, expected one of `none`, `tag`, `mito_beacon`, `nuclear` for "
       "key `graph.metadata.genetics_tier` at line 2 column 17"},
      {"[graph.metadata]\ngenetics_tier = 1\n",
       "invalid type: integer `1`, expected enum GeneticsTier for key "
       "`graph.metadata.genetics_tier` at line 2 column 17"},
      {"[graph.metadata]\ncategory = \"Deployment\"\n",
       "unknown variant `Deployment`, expected one of `deployment`, `validation`, `testing`, "
       "`utility`, `lifecycle` for key `graph.metadata.category` at line 2 column 12"},
      {"[graph.metadata]\ncomposition = \"hub\"\n",
       "unknown variant `hub`, expected one of `tower`, `node`, `nest`, `nucleus` for key "
       "`graph.metadata.composition` at line 2 column 15"},
      {"[graph.metadata]\ncomposition_model = \"Vellix\"\n",
       "unknown variant `Vellix`, expected one of `nucleated`, `vellix` for key "
       "`graph.metadata.composition_model` at line 2 column 21"},
      {"[graph.metadata]\ncomposition_model = true\n",
       "invalid type: boolean `true`, expected enum CompositionModel for key "
       "`graph.metadata.composition_model` at line 2 column 21"},
  };
  for (const auto& c : cases) {
    const auto read = read_metadata(c.doc);
    ASSERT_FALSE(read) << c.doc;
    EXPECT_EQ(read.error().describe(), c.described) << c.doc;
  }
}

TEST(GraphMetadata, FurtherKeyThatIsNoTomlValueFailsTheRead) {
  // A further key holding a marker table whose text is no date-time: the generic value reader
  // refuses it, and the failure names the further key.
  const auto read = read_metadata(
      "[graph.metadata]\nauthor = \"ada\"\nstamp = { \"$__toml_private_datetime\" = \"soon\" }\n");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().path_text(), "graph.metadata.stamp.$__toml_private_datetime");

  // Integers past the signed 64-bit range and repeated keys never reach the reader: the TOML
  // parse refuses the document.
  EXPECT_FALSE(base::parse_toml("[graph.metadata]\nserial = 9223372036854775808\n", "metadata"));
  EXPECT_FALSE(base::parse_toml("[graph.metadata]\nauthor = \"a\"\nauthor = \"b\"\n", "metadata"));
}

}  // namespace
}  // namespace halvex::graph_documents
