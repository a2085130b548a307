/*
 * Compares two ways to the same sorted JSON: copying text directly with sorted_text_of, and
 * parsing it with the reader and writing it back sorted. Inputs of the first group must give
 * identical text both ways; those of the second must give an empty result from the copier, which
 * leaves them to the reader. Splitting an object into members also refuses some inputs, and takes
 * a limit on their number. Relayed then holds either form, and the two must compare equal, write
 * equal text and yield equal documents.
 */
#include "base/json/relay.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvex::json {
namespace {

// A depth of 2 gives [[]], and a depth of 0 gives empty text.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// What the reader and the sorted writer make of `text`, the form a relayed value must match.
std::string read_and_sorted(std::string_view text) {
  auto value = read(text);
  // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and this function
  // returns a string; a failed read yields an empty one.
  EXPECT_TRUE(value) << text;
  return value ? to_sorted_text(*value) : std::string();
}

TEST(JsonRelay, CopiesTextAsTheSortedWriterWritesIt) {
  const std::string cases[] = {
      R"({"algorithm":"ed25519","signature":"c2ln","public_key":"cGs="})",
      R"({"z":{"b":[{"y":1,"x":2},[]],"a":{}},"a":-42,"m":[true,false,null]})",
      R"(["é ✓ 𝄞",{"ü":1,"u":2,"é":3}])",
      R"({"q":"a\"b\\c\n\t\r\b\f\u0000\u001f","":0})",
      R"(123456789012345678)",
      R"(-123456789012345678)",
      R"(0)",
      R"("")",
      R"({"b":1,"a":{"d":1,"c":{"f":1,"e":2}}})",
      nested_arrays(kMaxNesting - 2),
  };
  for (const auto& text : cases) {
    const auto sorted = sorted_text_of(text);
    ASSERT_TRUE(sorted) << text;
    EXPECT_EQ(*sorted, read_and_sorted(text)) << text;
  }
}

TEST(JsonRelay, LeavesToTheReaderWhatItCannotCopyAsItStands) {
  const std::string cases[] = {
      // Forms the writer writes differently.
      R"({"a": 1})", R"( 1)", R"(1.0)", R"(1e3)", R"(-0)", R"(0123)", R"(1234567890123456789)",
      R"("\/")", R"("\u0041")", R"("\u000a")", R"("\u001F")", R"({"a\"b":1})",
      // A repeated name, which the reader resolves.
      R"({"a":1,"a":2})", R"({"b":1,"a":1,"b":2})",
      // Not one JSON value, or beyond what the reader allows.
      R"()", R"({)", R"({"a":1,})", R"([1,])", R"(nul)", R"(truex)", R"(1 2)", "\"\x01\"",
      "\"\xC3\"", "\"\xED\xA0\x80\"", R"("abc)", R"({"a"})", nested_arrays(kMaxNesting - 1)};
  // The last input is one array deeper than the deepest one copied in the test before, so the pair
  // fixes the nesting limit exactly. The 19-digit number does the same against the 18-digit ones.
  for (const auto& text : cases) {
    EXPECT_FALSE(sorted_text_of(text)) << text;
  }
}

TEST(JsonRelay, MembersOfAnObjectComeInTheirWrittenOrderWithSortedValues) {
  const auto members = sorted_members_of(R"({"jsonrpc":"2.0","id":1,"result":{"b":1,"a":2}})", 3);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].name, "jsonrpc");
  EXPECT_EQ((*members)[0].value, R"("2.0")");
  EXPECT_EQ((*members)[1].name, "id");
  EXPECT_EQ((*members)[1].value, "1");
  EXPECT_EQ((*members)[2].name, "result");
  EXPECT_EQ((*members)[2].value, R"({"a":2,"b":1})");

  EXPECT_TRUE(sorted_members_of("{}", 3));
  EXPECT_FALSE(sorted_members_of(R"({"id":1,"id":2})", 3));
  EXPECT_FALSE(sorted_members_of(R"([1])", 3));
  EXPECT_FALSE(sorted_members_of(R"({"id":1} )", 3));
  EXPECT_FALSE(sorted_members_of(R"({"id":1.5})", 3));
  // No more members than asked for: an object of many is left to the reader.
  EXPECT_TRUE(sorted_members_of(R"({"a":1,"b":2,"c":3})", 3));
  EXPECT_FALSE(sorted_members_of(R"({"a":1,"b":2,"c":3,"d":4})", 3));
}

TEST(JsonRelay, ARelayedValueWritesAndReadsTheSameInEitherForm) {
  const std::string text = R"({"b":[1,{"d":null,"c":"x"}],"a":true})";
  // The text form starts from sorted output, with a before b and c before d, while the document
  // form is built from the text as it stands.
  const Relayed as_text = Relayed::from_sorted_text(*sorted_text_of(text));
  const Relayed as_document(*read(text));
  EXPECT_TRUE(as_text.is_text());
  EXPECT_FALSE(as_document.is_text());
  std::string a;
  std::string b;
  as_text.write_sorted(a);
  as_document.write_sorted(b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(as_text.document(), as_document.document());
  EXPECT_EQ(as_text, as_document);
  EXPECT_TRUE(Relayed::from_sorted_text("null").is_null());
  EXPECT_TRUE(Relayed().is_null());
  EXPECT_FALSE(as_text.is_null());
}

}  // namespace
}  // namespace halvex::json
