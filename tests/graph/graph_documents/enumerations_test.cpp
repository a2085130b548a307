/*
 * Pins the mapping between the words used in graph documents and the enumerators they stand for,
 * in both directions. One template helper runs the same checks for six enumerations; the other
 * tests cover near misses, debug names and the standalone genetics tier parser. The last test
 * reads words out of parsed TOML with read_word, which adds the type name and position to a
 * refusal, and then has in_field add the key.
 */
#include "graph/graph_documents/enumerations.hpp"
#include "graph/graph_documents/decoding.hpp"

#include "base/toml_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace halvex::graph_documents {
namespace {

// Enum is deduced from the function pointer, and the value-initialised Enum{} passed to words_of
// only selects the overload. The helper relies on enumerators counting up from 0 without gaps, in
// the order of the word list.
template <class Enum>
void expect_words(std::optional<Enum> (*from_text)(std::string_view),
                  std::vector<std::string_view> words) {
  // The two iterators come from separate calls, so words_of has to return views of the same
  // storage. ASSERT stops here on a mismatch, before the loop pairs words with the wrong values.
  ASSERT_EQ(std::vector<std::string_view>(words_of(Enum{}).begin(), words_of(Enum{}).end()), words);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // For node types i = 2 is "parallel", so the word must read as the enumerator numbered 2, and
    // that enumerator must be written back as "parallel".
    const auto value = static_cast<Enum>(i);
    EXPECT_EQ(from_text(words[i]), value) << words[i];
    EXPECT_EQ(text_form(value), words[i]);
  }
}

TEST(GraphEnumerations, EachWordNamesItsValueInDeclarationOrder) {
  expect_words(&genetics_tier_from_text, {"none", "tag", "mito_beacon", "nuclear"});
  expect_words(&composition_model_from_text, {"nucleated", "vellix"});
  expect_words(&composition_from_text, {"tower", "node", "nest", "nucleus"});
  expect_words(&graph_category_from_text,
               {"deployment", "validation", "testing", "utility", "lifecycle"});
  expect_words(&coordination_mode_from_text,
               {"sequential", "parallel", "conditionaldag", "pipeline", "continuous"});
  expect_words(&node_type_from_text, {"capability", "condition", "parallel", "wait"});
  EXPECT_EQ(kDefaultCoordinationMode, CoordinationMode::sequential);
  EXPECT_EQ(kDefaultNodeType, NodeType::capability);
}

TEST(GraphEnumerations, WordsMatchOnlyExactly) {
  // Case, outer spaces, shortened forms and the empty text are all refused. `conditional_dag` is
  // refused too, although the enumerator is spelled that way: the document word has no underscore.
  for (std::string_view text : {"Sequential", "SEQUENTIAL", " sequential", "sequential ",
                                "conditional", "dag", "conditional_dag", "seq", ""}) {
    EXPECT_FALSE(coordination_mode_from_text(text)) << text;
  }
  EXPECT_FALSE(node_type_from_text("Capability"));
  EXPECT_FALSE(genetics_tier_from_text("Mito_beacon"));
  EXPECT_FALSE(genetics_tier_from_text("mitobeacon"));
  EXPECT_FALSE(composition_model_from_text("Vellix"));
  EXPECT_FALSE(composition_from_text("Tower"));
  EXPECT_FALSE(graph_category_from_text("test"));
}

TEST(GraphEnumerations, DebugForms) {
  EXPECT_EQ(display_name(CoordinationMode::conditional_dag), "ConditionalDag");
  EXPECT_EQ(display_name(CoordinationMode::continuous), "Continuous");
  EXPECT_EQ(display_name(GeneticsTier::mito_beacon), "MitoBeacon");
  EXPECT_EQ(display_name(GeneticsTier::none), "None");
  EXPECT_EQ(optional_display_name(std::nullopt), "None");
  EXPECT_EQ(optional_display_name(GeneticsTier::mito_beacon), "Some(MitoBeacon)");
  // Some(None) is a tier that was set to `none`, while plain None means that no tier was given.
  // The two must stay distinguishable.
  EXPECT_EQ(optional_display_name(GeneticsTier::none), "Some(None)");
}

TEST(GraphEnumerations, GeneticsTierFromPlainText) {
  EXPECT_EQ(parse_genetics_tier("nuclear").value(), GeneticsTier::nuclear);
  const auto refused = parse_genetics_tier("Mito_beacon");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value, "Mito_beacon");
  EXPECT_EQ(refused.error().message(),
            "unknown genetics_tier: \"Mito_beacon\" (expected none|tag|mito_beacon|nuclear)");
  EXPECT_EQ(refused.error().debug_form().text(),
            "ParseGeneticsTierError { value: \"Mito_beacon\" }");
  // The offending text is kept whole, spaces and all.
  EXPECT_EQ(parse_genetics_tier(" tag").error().value, " tag");
}

// Callers hold references into the returned table, so they must keep it in a local variable while
// they read from it.
toml::table enumeration_doc(std::string_view text) {
  auto parsed = base::parse_toml(text, "enumerations");
  EXPECT_TRUE(parsed) << parsed.error().description;
  return parsed ? std::move(*parsed) : toml::table{};
}

TEST(GraphEnumerations, DocumentWordsAndTheirRefusals) {
  struct Case {
    std::string_view doc;
    std::string_view message;  // empty: read succeeds
  };
  // The accepted entry and the refusals share the prefix `v = `, four characters long, which is
  // why one expected column, 5, serves for each of them. A wrong word lists the allowed ones,
  // while a value that is not a string is refused by its kind, even a list or map that contains a
  // valid word.
  const Case cases[] = {
      {"v = \"conditionaldag\"", ""},
      {"v = \"Sequential\"",
       "unknown variant `Sequential`, expected one of `sequential`, `parallel`, "
       "`conditionaldag`, `pipeline`, `continuous`"},
      {"v = \"dag\"",
       "unknown variant `dag`, expected one of `sequential`, `parallel`, `conditionaldag`, "
       "`pipeline`, `continuous`"},
      {"v = 1", "invalid type: integer `1`, expected enum CoordinationMode"},
      {"v = true", "invalid type: boolean `true`, expected enum CoordinationMode"},
      {"v = [\"parallel\"]", "invalid type: sequence, expected enum CoordinationMode"},
      {"v = { parallel = {} }", "invalid type: map, expected enum CoordinationMode"},
      {"v = 1979-05-27", "invalid type: date-time, expected enum CoordinationMode"},
  };
  for (const auto& c : cases) {
    const auto doc = enumeration_doc(c.doc);
    const auto read = read_word(*doc.get("v"), "CoordinationMode", &coordination_mode_from_text);
    if (c.message.empty()) {
      EXPECT_EQ(read.value(), CoordinationMode::conditional_dag);
      continue;
    }
    ASSERT_FALSE(read) << c.doc;
    EXPECT_EQ(read.error().message, c.message);
    ASSERT_TRUE(read.error().position) << c.doc;
    EXPECT_EQ(read.error().position->line, 1u);
    EXPECT_EQ(read.error().position->column, 5u) << c.doc;
  }

  const auto node = enumeration_doc("[node]\nname = \"x\"\ntype = \"Capability\"\n");
  const auto& type = *node["node"]["type"].node();
  auto read = read_word(type, "NodeType", &node_type_from_text);
  ASSERT_FALSE(read);
  const auto error = in_field("type", type, std::move(read.error()));
  EXPECT_EQ(error.describe(),
            "unknown variant `Capability`, expected one of `capability`, `condition`, "
            "`parallel`, `wait` for key `type` at line 3 column 8");
}

}  // namespace
}  // namespace halvex::graph_documents
