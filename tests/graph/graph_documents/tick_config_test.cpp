/*
 * Feeds small TOML documents through the parser and TickConfig's decoder, then compares either the
 * decoded values or the full text of the refusal. Both tables go through read_tick, which finds
 * the `graph.tick` node, decodes it and wraps an error in the path that leads to it. The accepted
 * documents fix the defaults, the integer-to-double conversion and the array form; the refused
 * ones fix the wording, the key path and the position.
 */
#include "graph/graph_documents/tick_config.hpp"

#include "base/toml_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

namespace halvex::graph_documents {
namespace {

// The `tick` value of a small [graph] document, read as the document reader would read it.
Decoding<TickConfig> read_tick(std::string_view doc) {
  auto parsed = base::parse_toml(doc, "tick");
  EXPECT_TRUE(parsed) << parsed.error().description;
  if (!parsed) return DecodeError{};
  const toml::node* tick = (*parsed)["graph"]["tick"].node();
  EXPECT_NE(tick, nullptr) << doc;
  // The expectation above does not stop the helper, so this return keeps a null node from being
  // dereferenced below. The caller gets a plain error instead.
  if (tick == nullptr) return DecodeError{};
  auto read = TickConfig::deserialize_toml(*tick);
  if (!read) {
    // The path is built from the inside out: `tick` is put on first, then `graph`, which turns an
    // error in `target_hz` into `graph.tick.target_hz`. Swapping the two steps would reverse the
    // path the refusals expect.
    auto located = in_field("tick", *tick, std::move(read.error()));
    return in_field("graph", *(*parsed).get("graph"), std::move(located));
  }
  return read;
}

TEST(TickConfig, DefaultsAndConversions) {
  EXPECT_EQ(TickConfig::kDefault, (TickConfig{60.0, 100.0, 4.0}));
  struct Case {
    std::string_view doc;
    // Positional initialisers follow the field order target_hz, max_accumulator_ms,
    // budget_warning_ms, which is also the order of the array form.
    TickConfig expected;
  };
  const Case cases[] = {
      {"[graph.tick]\ntarget_hz = 30.0\n", {30.0, 100.0, 4.0}},
      {"[graph.tick]\ntarget_hz = 60\nmax_accumulator_ms = 250\n", {60.0, 250.0, 4.0}},
      {"[graph]\ntick = { target_hz = 1, budget_warning_ms = 0.5, max_accumulator_ms = 7.25 }",
       {1.0, 7.25, 0.5}},
      // No range is checked; the continuous run decides what to do with such values.
      {"[graph.tick]\ntarget_hz = 0.0\nmax_accumulator_ms = -1\n", {0.0, -1.0, 4.0}},
      // Unknown and misspelt keys are skipped.
      {"[graph.tick]\ntarget_hz = 5\nhz = \"x\"\nTarget_hz = []\n", {5.0, 100.0, 4.0}},
      // The short form: numbers in field order, missing ones defaulted, extra ones ignored.
      {"[graph]\ntick = [20]\n", {20.0, 100.0, 4.0}},
      {"[graph]\ntick = [20, 50.5]\n", {20.0, 50.5, 4.0}},
      {"[graph]\ntick = [20, 50, 2]\n", {20.0, 50.0, 2.0}},
      {"[graph]\ntick = [20, 50, 2, \"ignored\", {}]\n", {20.0, 50.0, 2.0}},
  };
  for (const auto& c : cases) {
    const auto read = read_tick(c.doc);
    ASSERT_TRUE(read) << c.doc << ": " << read.error().describe();
    EXPECT_EQ(*read, c.expected) << c.doc;
  }

  // These values stand outside the table because NaN is unequal to itself, so comparing whole
  // configs could not succeed.
  const auto inf = read_tick("[graph.tick]\ntarget_hz = inf\nbudget_warning_ms = nan\n");
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf(inf->target_hz));
  EXPECT_TRUE(std::isnan(inf->budget_warning_ms));
}

TEST(TickConfig, Refusals) {
  struct Case {
    std::string_view doc;
    std::string_view described;
  };
  // Positions count from 1 and point at the offending value: in `target_hz = "60"` the quote is
  // the 13th character, hence column 13. A missing field has no value to point at, so the table's
  // own position is given. Array entries are named by index from 0, as in `graph.tick.1` for the
  // second number.
  const Case cases[] = {
      {"[graph.tick]\nmax_accumulator_ms = 250.0\n",
       "missing field `target_hz` for key `graph.tick` at line 1 column 1"},
      {"[graph.tick]\n", "missing field `target_hz` for key `graph.tick` at line 1 column 1"},
      {"[graph.tick]\ntargetHz = 60.0\n",
       "missing field `target_hz` for key `graph.tick` at line 1 column 1"},
      {"[graph.tick]\ntarget_hz = \"60\"\n",
       "invalid type: string \"60\", expected f64 for key `graph.tick.target_hz` at line 2 "
       "column 13"},
      {"[graph.tick]\ntarget_hz = 60\nbudget_warning_ms = true\n",
       "invalid type: boolean `true`, expected f64 for key `graph.tick.budget_warning_ms` at "
       "line 3 column 21"},
      {"[graph.tick]\ntarget_hz = 60\nmax_accumulator_ms = 1979-05-27\n",
       "invalid type: date-time, expected f64 for key `graph.tick.max_accumulator_ms` at line 3 "
       "column 22"},
      {"[graph]\ntick = 60\n",
       "invalid type: integer `60`, expected struct TickConfig for key `graph.tick` at line 2 "
       "column 8"},
      {"[graph]\ntick = []\n",
       "invalid length 0, expected struct TickConfig with 3 elements for key `graph.tick` at "
       "line 2 column 8"},
      {"[graph]\ntick = [60, \"100\"]\n",
       "invalid type: string \"100\", expected f64 for key `graph.tick.1` at line 2 column 13"},
      {"[graph]\ntick = [60, 100, false]\n",
       "invalid type: boolean `false`, expected f64 for key `graph.tick.2` at line 2 column 18"},
      {"[graph]\ntick = \"fast\"\n",
       "invalid type: string \"fast\", expected struct TickConfig for key `graph.tick` at line 2 "
       "column 8"},
  };
  for (const auto& c : cases) {
    const auto read = read_tick(c.doc);
    ASSERT_FALSE(read) << c.doc;
    EXPECT_EQ(read.error().describe(), c.described) << c.doc;
  }
}

}  // namespace
}  // namespace halvex::graph_documents
