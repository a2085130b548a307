/*
 * Reads values out of parsed TOML and checks both the results and the exact error texts. A reader
 * returns either the value or an error with a message, a key path and a position, and in_field
 * puts outer keys in front of the path as the error travels outwards. The line and column numbers
 * expected here follow from the literal documents, so changing a document's layout changes them.
 */
#include "graph/graph_documents/decoding.hpp"

#include "base/toml_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

namespace halvex::graph_documents {
namespace {

toml::table decoding_doc(std::string_view text) {
  auto parsed = base::parse_toml(text, "decoding");
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // successful parse. The test then goes on with an empty table.
  EXPECT_TRUE(parsed) << text << ": " << parsed.error().description;
  return parsed ? std::move(*parsed) : toml::table{};
}

TEST(GraphDocumentDecoding, ScalarFieldReaders) {
  const auto doc = decoding_doc(
      "text = \"a\"\nflag = false\nint = 16\nfloat = 16.5\nfalse_text = \"false\"\n"
      "big = 2147483648\nneg = -1\n");
  EXPECT_EQ(read_text(*doc.get("text")).value(), "a");
  EXPECT_EQ(read_bool(*doc.get("flag")).value(), false);
  // An integer is accepted where a number is wanted, but read_integer below refuses 16.5 instead
  // of cutting it to 16.
  EXPECT_EQ(read_number(*doc.get("int")).value(), 16.0);
  EXPECT_EQ(read_number(*doc.get("float")).value(), 16.5);
  EXPECT_EQ(read_integer(*doc.get("int"), -2147483648, 2147483647, "i32").value(), 16);

  EXPECT_EQ(read_bool(*doc.get("false_text")).error().describe(),
            "invalid type: string \"false\", expected a boolean at line 5 column 14");
  EXPECT_EQ(read_text(*doc.get("int")).error().describe(),
            "invalid type: integer `16`, expected a string at line 3 column 7");
  // One above the upper limit, which is itself allowed. The type is right, so the message says
  // value and not type.
  EXPECT_EQ(read_integer(*doc.get("big"), -2147483648, 2147483647, "i32").error().describe(),
            "invalid value: integer `2147483648`, expected i32 at line 6 column 7");
  EXPECT_EQ(read_integer(*doc.get("float"), -2147483648, 2147483647, "i32").error().describe(),
            "invalid type: floating point `16.5`, expected i32 at line 4 column 9");
  EXPECT_EQ(read_integer(*doc.get("neg"), 0, std::numeric_limits<std::int64_t>::max(), "u64")
                .error()
                .message,
            "invalid value: integer `-1`, expected u64");
}

TEST(GraphDocumentDecoding, ListsAndMapsOfTextLocateTheirBadElement) {
  const auto doc = decoding_doc(
      "[graph]\nok = [\"a\", \"b\"]\nmixed = [\"a\", 2]\nsingle = \"a\"\n"
      "[graph.env]\nHOME = \"/root\"\n[graph.outputs]\nport = 8080\n");
  const auto& graph = *doc["graph"].as_table();
  EXPECT_EQ(read_string_list(*graph.get("ok")).value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_string_map(*graph.get("env")).value().at("HOME"), "/root");

  auto mixed = read_string_list(*graph.get("mixed"));
  ASSERT_FALSE(mixed);
  // The path is built from the inside out: the list reader supplies index 1, counted from 0, then
  // `mixed` and `graph` are put in front. The position stays that of the element 2, at column 15,
  // and not that of the list.
  const auto mixed_error =
      in_field("graph", graph, in_field("mixed", *graph.get("mixed"), std::move(mixed.error())));
  EXPECT_EQ(mixed_error.describe(),
            "invalid type: integer `2`, expected a string for key `graph.mixed.1` at line 3 "
            "column 15");

  // A single text is not taken as a list of one.
  EXPECT_EQ(read_string_list(*graph.get("single")).error().message,
            "invalid type: string \"a\", expected a sequence");

  auto outputs = read_string_map(*graph.get("outputs"));
  ASSERT_FALSE(outputs);
  EXPECT_EQ(outputs.error().path_text(), "port");
  EXPECT_EQ(outputs.error().message, "invalid type: integer `8080`, expected a string");
  ASSERT_TRUE(outputs.error().position);
  EXPECT_EQ(outputs.error().position->line, 8u);
}

TEST(GraphDocumentDecoding, AnOuterKeyKeepsTheInnerPosition) {
  const auto doc = decoding_doc("[a]\nb = { c = true }\n");
  DecodeError inner = invalid_type(*doc["a"]["b"]["c"].node(), "a string");
  DecodeError outer = in_field(
      "a", *doc.get("a"),
      in_field("b", *doc["a"]["b"].node(), in_field("c", *doc["a"]["b"]["c"].node(), inner)));
  EXPECT_EQ(outer.describe(),
            "invalid type: boolean `true`, expected a string for key `a.b.c` at line 2 column 11");
  // A value built in memory has no position; the error then shows only its path.
  toml::table built{{"x", 1}};
  EXPECT_EQ(in_field("x", *built.get("x"), invalid_type(*built.get("x"), "a string")).describe(),
            "invalid type: integer `1`, expected a string for key `x`");
}

}  // namespace
}  // namespace halvex::graph_documents
