/*
 * Exercises the JSON layer from text to value and back: reading with its limits and refusals,
 * writing in compact, sorted and pretty forms, and decoding values into typed numbers and records.
 * Many read tests write the value again and compare texts, which works because to_text keeps the
 * members in their order. Reading has two modes, one that only keeps the last of repeated members
 * and one that also records each repetition with its place, and several tests run both to hold
 * them to the same result. Some reads deliberately follow failed ones, since state kept between
 * reads must not leak into the next.
 */
#include "base/json/decode.hpp"
#include "base/json/number.hpp"
#include "base/json/read.hpp"
#include "base/json/values.hpp"
#include "base/json/write.hpp"
#include "support/json_same.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace halvex::json {
namespace {

// Gives `depth` arrays inside each other, the innermost one empty: nested(2) is "[[]]".
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonWrite, DoublesTakeTheShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  // The pairs 1e15 and 1e16, and 0.00001 and 1e-6, mark where plain digits give way to an
  // exponent. Whole values in plain digits keep ".0", so that they are read back as doubles and
  // not as integers.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.25, "0.25"},
      {1e20, "1e20"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {123.456, "123.456"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.2345e30, "1.2345e30"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_double(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
  }
  // JSON has no form for a value that is not a number, so null stands in for it.
  std::string nan;
  write_double(nan, std::nan(""));
  EXPECT_EQ(nan, "null");
}

TEST(JsonWrite, FloatsTakeTheShortestFormOfTheFloat) {
  struct Case {
    float value;
    const char* text;
  };
  // The digits are the fewest that identify the float, so 0.1f is "0.1" and not the longer digits
  // it would show once widened to a double. The exponent starts at other places than for doubles:
  // 1e12 and 1e-6 are still plain, 1e13 and 1e-7 are not.
  const Case cases[] = {
      {1.0f, "1.0"},
      {0.95f, "0.95"},
      {0.1f, "0.1"},
      {-2.5f, "-2.5"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_float(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
  }
  std::string overflow;
  write_float(overflow, std::numeric_limits<float>::infinity());
  EXPECT_EQ(overflow, "null");
}

TEST(JsonWrite, CompactSortedAndPrettyForms) {
  // A braced list of pairs that each start with a string becomes an object. The members stand in
  // the order b, a, e and the inner ones as d, c, so that sorting has something to change at both
  // levels.
  boost::json::value v = {
      {"b", 1}, {"a", {{"d", true}, {"c", nullptr}}}, {"e", boost::json::array{}}};
  EXPECT_EQ(to_text(v), R"({"b":1,"a":{"d":true,"c":null},"e":[]})");
  EXPECT_EQ(to_sorted_text(v), R"({"a":{"c":null,"d":true},"b":1,"e":[]})");
  // The pretty form is sorted here too, indents by two spaces, and keeps an empty array on one
  // line.
  EXPECT_EQ(to_pretty_text(v, true),
            "{\n  \"a\": {\n    \"c\": null,\n    \"d\": true\n  },\n  \"b\": 1,\n  \"e\": []\n}");
}

TEST(JsonWrite, StringsEscapeQuotesBackslashesAndControlCharacters) {
  std::string out;
  // Newline and tab have short escapes, while 0x01 needs the four-digit form. The slash, 0x7f and
  // non-ASCII characters are written unchanged.
  write_string(out, "a\"b\\c\n\t\x01\x7f/é");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\u0001\x7f/é\"");
}

// Objects sort their members whatever their size, the large ones included.
TEST(JsonWrite, SortedFormOrdersObjectsOfAnySize) {
  for (const int members : {2, 16, 17, 40}) {
    boost::json::object object;
    std::string expected = "{";
    // Members go in from the highest number down, so the insertion order is the exact reverse of
    // the expected one. The zero padding makes byte order agree with number order: without it
    // "k10" would sort before "k2".
    for (int i = members - 1; i >= 0; --i) object[fmt::format("k{:02}", i)] = i;
    for (int i = 0; i < members; ++i) {
      expected += fmt::format("{}\"k{:02}\":{}", i == 0 ? "" : ",", i, i);
    }
    expected += "}";
    EXPECT_EQ(to_sorted_text(object), expected) << members;
  }
}

// Every byte that needs escaping is found wherever it stands in a long text, next to plain
// ASCII and to UTF-8, alone or beside another.
TEST(JsonWrite, StringsEscapeEveryByteThatNeedsItWhereverItStands) {
  // An independent statement of the expected escapes for the special bytes tried below, so the
  // writer is not checked against itself.
  const auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '\n':
        return "\\n";
      case '\t':
        return "\\t";
      case 0x1f:
        return "\\u001f";
      default:
        return std::string(1, static_cast<char>(c));
    }
  };
  const std::string fillers[] = {"abcdefghijklmnopqrstuvwx", "éàüöçñßøåæœ€"};
  for (const auto& filler : fillers) {
    for (const unsigned char special : {'"', '\\', '\n', '\t', '\x1f'}) {
      // `at` counts bytes, so in the second filler many insertions split a character, as after the
      // first byte of "é". The expected text copies the bytes on either side as they are: the
      // writer escapes byte by byte and does not refuse or repair broken UTF-8.
      for (std::size_t at = 0; at <= filler.size(); ++at) {
        for (const std::size_t count : {std::size_t{1}, std::size_t{2}}) {
          std::string text = filler;
          text.insert(at, count, static_cast<char>(special));
          std::string expected = "\"" + filler.substr(0, at);
          for (std::size_t i = 0; i < count; ++i) expected += escaped(special);
          expected += filler.substr(at) + "\"";
          std::string out;
          write_string(out, text);
          EXPECT_EQ(out, expected) << at << " " << count << " " << int{special};
        }
      }
    }
  }
}

TEST(JsonRead, RoundTripsNumbersExactly) {
  // Holds the lowest int64, the highest uint64 and the smallest normal double.
  // 18446744073709551615 does not fit an int64 and must become a uint64, since as a double it
  // would lose its last digits.
  const char* text =
      R"([1,-9223372036854775808,18446744073709551615,1.0,0.1,1e20,2.2250738585072014e-308])";
  auto value = read(text);
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->at(0).is_int64());
  EXPECT_TRUE(value->at(1).is_int64());
  EXPECT_TRUE(value->at(2).is_uint64());
  // 1.0 stays a double although its value is whole, which is why it is written back with its
  // fraction.
  EXPECT_TRUE(value->at(3).is_double());
  EXPECT_EQ(to_text(*value),
            "[1,-9223372036854775808,18446744073709551615,1.0,0.1,1e20,2.2250738585072014e-308]");
}

TEST(JsonRead, NegativeZeroIsTheDoubleMinusZero) {
  // A signed zero is no integer: read as an integer it would lose its sign.
  auto value = read("[-0,0,-0.0,-1]");
  ASSERT_TRUE(value);
  ASSERT_TRUE(value->at(0).is_double());
  EXPECT_TRUE(std::signbit(value->at(0).get_double()));
  EXPECT_TRUE(value->at(1).is_int64());
  EXPECT_TRUE(value->at(3).is_int64());
  // The value survives, not the spelling: "-0" comes back as "-0.0". The minus sign alone does not
  // make a double, as -1 is still an integer.
  EXPECT_EQ(to_text(*value), "[-0.0,0,-0.0,-1]");
}

TEST(JsonRead, RefusesBadTexts) {
  struct Case {
    std::string text;
    const char* fragment;
  };
  // Each fragment is only a part of the message, enough to tell that the text was refused for the
  // expected reason.
  const Case cases[] = {
      {"", "line 1 column 1"},
      {"{\"a\":1} {}", "trailing characters"},
      {"{\"a\":1,}", "line 1"},
      {"[1,2", "EOF"},
      {nested(128), "recursion limit"},
      {"\"\xff\"", "line 1"},
      // Past the range of a double: an infinity would be written back as null.
      {"[1,277772E07777]", "number out of range"},
      {"-1e400", "number out of range"},
  };
  for (const auto& c : cases) {
    auto value = read(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_NE(value.error().message.find(c.fragment), std::string::npos)
        << c.text << " -> " << value.error().message;
  }
  // 127 levels is the deepest nesting taken, one less than the refused case above. Raising or
  // lowering the limit breaks one of the two.
  EXPECT_TRUE(read(nested(127)));
  EXPECT_TRUE(read(" \r\n{\"a\":1}\n\t "));
  EXPECT_EQ(to_text(read("1e-400").value()), "0.0");  // too small rounds to zero, as readers do
}

// A read that fails part way, inside containers, a string or a key that came in parts, leaves
// nothing behind for the reads after it.
TEST(JsonRead, AFailedReadLeavesNothingForTheNext) {
  const std::string good = R"({"a":[1,{"b":"c\nd"}],"e\tf":"g"})";
  // The texts stop in different states: after a key's colon, inside a string whose escape has
  // already split it, inside an escaped key, after a key without its colon, and within several
  // open containers.
  const std::string failing[] = {
      R"({"a":[1,{"b":)",   R"({"a":"x\ny)", R"({"a\nb)",
      R"([[[{"k":"\u00e9)", R"({"a":1,"a")", R"([1,2,{"x":[true,)",
  };
  for (const auto& text : failing) {
    ASSERT_FALSE(read(text)) << text;
    auto value = read(good);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(to_text(*value), good) << "after " << text;
    // The recording mode must start clean as well. Exactly one repetition is expected, so a key or
    // an entry left over from the failed text would show in the count.
    auto document =
        read_document(R"({"z":1,"z":2})", ReadOptions{kDefaultMaxBytes, Duplicates::kRecord});
    ASSERT_TRUE(document);
    EXPECT_EQ(document->duplicates.size(), 1u) << "after " << text;
  }
}

// Text that is not UTF-8 is refused wherever the bad bytes stand, and the well-formed sequences
// next to each kind of fault are taken.
TEST(JsonRead, TakesExactlyTheTextsThatAreUtf8) {
  const std::string refused[] = {
      "\"\xff\"",
      "\"\xc0\xaf\"",          // an overlong slash
      "\"\xe0\x9f\xbf\"",      // an overlong three-byte form
      "\"\xed\xa0\x80\"",      // a surrogate, written as UTF-8
      "\"\xf4\x90\x80\x80\"",  // past U+10FFFF
      "\"\xe2\x82\"",          // cut short before the end of the string
      "{\"k\xe9y\":1}",        // in a key
      "[\"ok\",\"\x80\"]",     // a lone continuation byte
      "\xef\xbb\xbf{}",        // a byte order mark, which is no JSON
      "[1] \xc3",              // after the value
  };
  for (const auto& text : refused) {
    auto value = read(text);
    EXPECT_FALSE(value) << text;
    // Both modes must refuse the text, since recording repetitions is no reason to skip the UTF-8
    // check.
    auto listed = read_document(text, ReadOptions{kDefaultMaxBytes, Duplicates::kRecord});
    EXPECT_FALSE(listed) << text;
  }
  // The accepted sequences sit right at the edges of the refused ranges: U+0080 and U+0800 are the
  // lowest values for two and three bytes, U+D7FF and U+E000 enclose the surrogates, and U+10000
  // and U+10FFFF are the first and last four-byte values.
  const std::string taken[] = {
      "\"\xc2\x80\"",
      "\"\xe0\xa0\x80\"",
      "\"\xed\x9f\xbf\"",
      "\"\xee\x80\x80\"",
      "\"\xf0\x90\x80\x80\"",
      "\"\xf4\x8f\xbf\xbf\"",
      "{\"k\xc3\xa9y\":\"\xf0\x9f\x98\x80\"}",
  };
  for (const auto& text : taken) {
    auto value = read(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(to_text(*value), text);
  }
}

TEST(JsonRead, SizeBoundIsCheckedBeforeParsing) {
  // The text is valid JSON with spaces in front, 65 bytes against a limit of 32, so only its size
  // can get it refused.
  auto value = read(std::string(64, ' ') + "1", 32);
  ASSERT_FALSE(value);
  EXPECT_NE(value.error().message.find("exceeds the limit"), std::string::npos);
}

TEST(JsonRead, RepeatedMembersKeepTheLastAndAreListedWithTheirPlace) {
  // The place is a JSON Pointer to the object that holds the repetition, with the key kept apart
  // from it. The empty pointer means the top-level object. Inside a pointer "~" is written "~0"
  // and "/" is written "~1", so the key "k/~" becomes "/k~1~0".
  auto document = read_document(R"({"a":1,"a":2,"x":[{"b":1,"b":3}],"k/~":{"c":0,"c":0}})",
                                ReadOptions{kDefaultMaxBytes, Duplicates::kRecord});
  ASSERT_TRUE(document);
  EXPECT_EQ(document->value.at("a"), 2);
  EXPECT_EQ(document->value.at("x").at(0).at("b"), 3);
  ASSERT_EQ(document->duplicates.size(), 3u);
  EXPECT_EQ(document->duplicate_at("")->key, "a");
  EXPECT_EQ(document->duplicate_at("/x/0")->key, "b");
  EXPECT_EQ(document->duplicate_at("/k~1~0")->key, "c");
  // "/x" is the array around the object with the repetition, not that object itself, so nothing is
  // found: the lookup takes exact places only.
  EXPECT_EQ(document->duplicate_at("/x"), nullptr);
}

// Containers in every position keep their members, their order and the keys they go under,
// keys that follow a nested container and keys longer than a short string included.
TEST(JsonRead, NestedContainersKeepTheirMembersInOrder) {
  const std::string long_key(40, 'k');
  const std::string texts[] = {
      R"({})",
      R"([])",
      R"({"a":{},"b":[],"c":1})",
      R"({"a":{"x":1,"y":[1,2,{"z":null}]},"b":2,"c":[{"d":true},{"e":"f"}],"g":"h"})",
      R"([[[]],[{}],{"a":[[{"b":{"c":[]}}]]},3])",
      R"({")" + long_key + R"(":{")" + long_key + R"(2":[")" + long_key + R"("]},"after":1})",
      R"({"jsonrpc":"2.0","method":"capability.call","params":{"capability":"bench",)"
      R"("operation":"sign","args":{"message":"hello","key_id":"k1"}},"id":17})",
  };
  // Equal text in and out proves members, nesting and order in one comparison, so the inputs must
  // be written in the compact form that to_text gives.
  for (const auto& text : texts) {
    auto value = read(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(to_text(*value), text);
  }
}

TEST(JsonRead, RepeatedMembersInNestedPlacesAreListedWithTheirPlace) {
  auto document = read_document(
      R"({"a":[1,{"b":{"c":1,"c":2},"b":0}],"d":{"e":[[{"f":1,"g":2,"f":3}]]},"d":5,"h":1})",
      ReadOptions{kDefaultMaxBytes, Duplicates::kRecord});
  ASSERT_TRUE(document);
  // A replaced member keeps its first position, so "d" still stands before "h" while its value is
  // now 5.
  EXPECT_EQ(to_text(document->value), R"({"a":[1,{"b":0}],"d":5,"h":1})");
  // "/d/e/0/0" is listed although the later "d":5 discarded that whole branch: repetitions are
  // recorded as they are read, not looked up in the finished value. A listed place may therefore
  // not exist in the value.
  ASSERT_EQ(document->duplicates.size(), 4u);
  EXPECT_EQ(document->duplicate_at("/a/1/b")->key, "c");
  EXPECT_EQ(document->duplicate_at("/a/1")->key, "b");
  EXPECT_EQ(document->duplicate_at("/d/e/0/0")->key, "f");
  EXPECT_EQ(document->duplicate_at("")->key, "d");
}

// Every repetition is listed, in the order its object ends and, inside an object, in the order of
// the text: a key given three times twice, keys escaped, in parts, in many-membered objects and
// under containers that are themselves repeated; the value keeps each repeated member where it
// first appeared, with its last value.
TEST(JsonRead, RepeatedMembersAreListedInOrderWithTheirPlaces) {
  using Listed = std::vector<std::pair<std::string, std::string>>;
  // A key long enough to reach the reader in parts, with an escape.
  const std::string long_key = std::string(5000, 'k') + "\\n";
  // The same key as the reader returns it: long_key spells the newline as a backslash and an n, as
  // JSON text does, and here it is the single character.
  const std::string long_key_read = std::string(5000, 'k') + "\n";
  std::string wide = "{";
  // The names wrap after m29, so the values 30 to 39 repeat m0 to m9. The member added after the
  // loop gives m3 a third time, with an object that has a repetition of its own.
  for (int i = 0; i < 40; ++i) wide += fmt::format(R"("m{}":{},)", i % 30, i);
  wide += R"("m3":{"z":1,"z":2}})";
  Listed wide_listed;
  for (int i = 30; i < 40; ++i) wide_listed.emplace_back("", fmt::format("m{}", i % 30));
  // The inner object ends before the wide one does, so its entry goes to the front. The third m3
  // comes last, as it does in the text, which makes twelve entries in all.
  wide_listed.insert(wide_listed.begin() + 0, {"/m3", "z"});
  wide_listed.emplace_back("", "m3");
  // A key given three times is listed twice, once for each appearance after the first. Inner
  // objects end first, so in the second case "/x/1" and "/x/2/0" come ahead of the repeated "x"
  // around them.
  const struct {
    std::string text;
    Listed listed;
    std::string value;
  } cases[] = {
      {R"({"a":1,"b":2,"a":3,"a":4,"b":5})", {{"", "a"}, {"", "a"}, {"", "b"}}, R"({"a":4,"b":5})"},
      {R"({"x":[{"k":1},{"k":2,"k":3},[{"q":0,"q":1}]],"x":null})",
       {{"/x/1", "k"}, {"/x/2/0", "q"}, {"", "x"}},
       R"({"x":null})"},
      {R"([{"a":{"b":{"c":1,"c":2}},"a":{"d":1,"d":1}},[],{"e\u0041":0,"eA":1}])",
       {{"/0/a/b", "c"}, {"/0/a", "d"}, {"/0", "a"}, {"/2", "eA"}},
       R"([{"a":{"d":1}},[],{"eA":1}])"},
      {R"({"a/b":{"~":{"n":1,"n":2}}})", {{"/a~1b/~0", "n"}}, R"({"a/b":{"~":{"n":2}}})"},
      {"{\"" + long_key + "\":{\"t\":1,\"t\":2},\"" + long_key + "\":3}",
       {{"/" + long_key_read, "t"}, {"", long_key_read}},
       "{\"" + long_key + "\":3}"},
      {R"({"":1,"":2,"x":{"":{},"":[]}})", {{"/x", ""}, {"", ""}}, R"({"":2,"x":{"":[]}})"},
      {R"({"a":1,"b":{"a":2},"c":[1,{"a":3}]})", {}, R"({"a":1,"b":{"a":2},"c":[1,{"a":3}]})"},
      {wide, wide_listed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    auto document = read_document(c.text, ReadOptions{kDefaultMaxBytes, Duplicates::kRecord});
    ASSERT_TRUE(document) << document.error().message;
    Listed listed;
    for (const auto& duplicate : document->duplicates) {
      listed.emplace_back(duplicate.pointer, duplicate.key);
    }
    EXPECT_EQ(listed, c.listed);
    auto plain = read(c.text);
    ASSERT_TRUE(plain);
    // Recording must not change the value, so the mode that only keeps the last members serves as
    // the reference for every case, the wide one included.
    EXPECT_EQ(to_text(document->value), to_text(*plain));
    // The wide case leaves its value text empty, which here means that no fixed text is compared.
    if (!c.value.empty()) {
      EXPECT_EQ(to_text(document->value), c.value);
    }
  }
}

// Each repetition is found again in the text where its key appears the second time in its own
// object: past keys escaped in the text, in arrays, and in a container itself given twice.
TEST(JsonRead, RepeatedMembersAreFoundInTheTextWhereTheyAppearAgain) {
  // The fifth case writes the first "c" as an escape, so keys have to be compared decoded. In the
  // last case the first "d" holds "e" just once, and the search has to go on to the second "d" to
  // find the repetition.
  const struct {
    std::string text;
    std::string pointer;
    std::string key;
    std::string before;  // the text up to the repeated key's closing quotation mark
  } cases[] = {
      {R"({"a":1,"a":2})", "", "a", R"({"a":1,"a")"},
      {R"({"a":1,"b":{"a":0},"a":2,"a":3})", "", "a", R"({"a":1,"b":{"a":0},"a")"},
      {R"({"a":[1,{"b":{"c":1,"c":2},"b":0}]})", "/a/1/b", "c", R"({"a":[1,{"b":{"c":1,"c")"},
      {R"({"a":[1,{"b":{"c":1,"c":2},"b":0}]})", "/a/1", "b", R"({"a":[1,{"b":{"c":1,"c":2},"b")"},
      {"{\"k/~\":\n {\"\\u0063\" : 0,\n  \"c\" : 1}}", "/k~1~0", "c",
       "{\"k/~\":\n {\"\\u0063\" : 0,\n  \"c\""},
      {R"({"d":{"e":1},"d":{"e":2,"e":3}})", "/d", "e", R"({"d":{"e":1},"d":{"e":2,"e")"},
  };
  for (const auto& c : cases) {
    auto document = read_document(c.text, ReadOptions{kDefaultMaxBytes, Duplicates::kRecord});
    ASSERT_TRUE(document) << c.text;
    const DuplicateMember* repeated = document->duplicate_at(c.pointer);
    ASSERT_NE(repeated, nullptr) << c.text;
    EXPECT_EQ(repeated->key, c.key) << c.text;
    // The result is the zero-based offset of the closing quotation mark itself. For {"a":1,"a" the
    // prefix has 10 characters, so the offset is 9.
    EXPECT_EQ(repeated_key_end_in_text(c.text, *repeated), c.before.size() - 1) << c.text;
  }
  // No offset is given when the key does not appear twice in the named object. In the second text
  // another "a" follows, but it belongs to the outer object and not to "/x".
  EXPECT_EQ(repeated_key_end_in_text(R"({"a":1,"b":2})", DuplicateMember{"", "a"}), std::nullopt);
  EXPECT_EQ(repeated_key_end_in_text(R"({"x":{"a":1},"a":2})", DuplicateMember{"/x", "a"}),
            std::nullopt);
}

// A read that lists repeated members and one that does not build the same value from any text,
// and refuse the same texts with the same words.
TEST(JsonRead, ReadsThatListRepeatedMembersAndReadsThatDoNotAgree) {
  const std::string long_text(300, 'x');
  const std::string texts[] = {
      R"({"jsonrpc":"2.0","method":"capability.call","params":{"capability":"bench",)"
      R"("operation":"sign","args":{"message":"aGVsbG8gd29ybGQ=","key_id":"k1"}},"id":17})",
      R"({"a":1,"a":2,"x":[{"b":1,"b":3}],"k/~":{"c":0,"c":0}})",
      R"({"a":[1,{"b":{"c":1,"c":2},"b":0}],"d":{"e":[[{"f":1,"g":2,"f":3}]]},"d":5,"h":1})",
      R"([-0,0,-0.0,-1,18446744073709551615,-9223372036854775808,0.1,1e20,2.2250738585072014e-308])",
      R"([1.00000000000000011102230246251565404236316680908203125,7.29e-5,1e-400,true,false,null])",
      R"({"k\ney":"v\u00e9\"\\","\u0041":"\ud83d\ude00","plain":")" + long_text + R"("})",
      "{\"" + long_text + "\":{\"" + long_text + "\":[\"" + long_text + "\"]}}",
      R"({"a":{},"b":[],"c":{"d":[[],[{}]]}})",
      nested(127),
      "  \"only a string\"\n",
      // Texts both refuse:
      nested(128),
      R"({"a":1,})",
      "[1,2",
      R"({"a":1} {})",
      "[1,277772E07777]",
      "\"\xff\"",
      R"({"a":[1,{"b":)",
  };
  // Read twice, so that each read follows one that failed or left room behind.
  for (int round = 0; round < 2; ++round) {
    for (const auto& text : texts) {
      auto plain = read(text);
      auto listed = read_document(text, ReadOptions{kDefaultMaxBytes, Duplicates::kRecord});
      // An assertion rather than an expectation, because the lines below take the value or the
      // error of both results, which is only valid when both ended the same way.
      ASSERT_EQ(plain.has_value(), listed.has_value()) << text;
      if (!plain) {
        // Both refused the text, so there are no values to compare, and the message is held to be
        // identical to the letter.
        EXPECT_EQ(plain.error().message, listed.error().message) << text;
        continue;
      }
      EXPECT_TRUE(test_support::same_values(*plain, listed->value)) << text;
    }
  }
  // A text larger than the room a thread keeps for its reads, each way.
  std::string large = "[";
  // Each object repeats "n" once, which gives 5000 repetitions. Every item ends in a comma, so the
  // closing line adds a last 0 to keep the array valid.
  for (int i = 0; i < 5000; ++i) large += R"({"n":)" + std::to_string(i) + R"(,"n":-0},)";
  large += "0]";
  auto plain = read(large);
  auto listed = read_document(large, ReadOptions{kDefaultMaxBytes, Duplicates::kRecord});
  ASSERT_TRUE(plain && listed);
  EXPECT_TRUE(test_support::same_values(*plain, listed->value));
  EXPECT_EQ(listed->duplicates.size(), 5000u);
}

// The text of a member's numbers, taken in the pass that builds the value: from the member's last
// appearance (the one the value holds), in the top-level object or in each object of a top-level
// array, never from a member of the same name deeper in; none where the last value is no number.
TEST(JsonRead, NumberTextsOfAMemberAreTakenAsWrittenInTheSamePass) {
  using Texts = std::vector<std::optional<std::string>>;
  struct Case {
    std::string text;
    Texts texts;
  };
  // A top-level object gives one entry and a top-level array one per element, with none for
  // elements that lack the member or are no objects, like the 5. An empty array or a bare number
  // gives an empty list. The numbers past 2^64 show why the text is kept: a double could not hold
  // all their digits.
  const std::vector<Case> cases = {
      {R"({"id":1e2})", {"1e2"}},
      {R"({"id" : -0 , "m":1})", {"-0"}},
      {R"({"id":18446744073709551617})", {"18446744073709551617"}},
      {R"({"id":12345678901234567890123})", {"12345678901234567890123"}},
      {R"({"id":"abc","method":"m","id":1.5})", {"1.5"}},
      {R"({"id":7,"method":"m","id":2.50})", {"2.50"}},
      {R"({"id":1.5,"method":"m","id":"abc"})", {std::nullopt}},
      {R"({"id":1.5,"id":{"n":2}})", {std::nullopt}},
      {R"({"id":null})", {std::nullopt}},
      {R"({"params":{"id":3.5},"x":[{"id":4.5}]})", {std::nullopt}},
      {R"({"\u0069d":6.5})", {"6.5"}},
      {R"([{"id":1.0},{"method":"m"},{"id":"s"},5,{"params":{"id":9},"id":2E-3}])",
       {"1.0", std::nullopt, std::nullopt, std::nullopt, "2E-3"}},
      {R"([])", {}},
      {R"(3.5)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The texts must not depend on whether repetitions are recorded, since both modes take the
    // last appearance.
    for (const auto duplicates : {Duplicates::kKeepLast, Duplicates::kRecord}) {
      auto read = read_document(c.text, {.duplicates = duplicates, .number_texts_of = "id"});
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->number_texts, c.texts);
    }
  }
  // Asked for nothing, nothing is kept.
  EXPECT_TRUE(read_document(R"({"id":1.5})")->number_texts.empty());
}

TEST(JsonDecode, IntegersAreRangeCheckedAndNeverFractional) {
  struct Case {
    const char* text;
    bool ok;
  };
  // 4294967295 is the largest 32-bit value and the next number is refused rather than wrapped. 1e3
  // is refused although it equals 1000, because a number written with an exponent is read as a
  // double.
  const Case u32_cases[] = {{"0", true},      {"4294967295", true}, {"4294967296", false},
                            {"-1", false},    {"1.5", false},       {"1e3", false},
                            {"\"1\"", false}, {"null", false}};
  for (const auto& c : u32_cases) {
    auto v = read(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(bool(get_int<std::uint32_t>(*v)), c.ok) << c.text;
  }
  auto min = read("-9223372036854775808");
  EXPECT_EQ(*get_int<std::int64_t>(*min), INT64_MIN);
  // One more than the largest int64: reading succeeds, since it fits a uint64, and it is the
  // conversion that has to refuse it. The message gives the number in full and the type that was
  // asked for.
  auto big = read("9223372036854775808");
  auto error = get_int<std::int64_t>(*big);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message, "invalid value: integer `9223372036854775808`, expected i64");
  // A whole value is still refused when it was written with a fraction, and the message keeps the
  // ".0" to show why.
  auto frac = get_int<std::int64_t>(*read("-32001.0"));
  EXPECT_EQ(frac.error().message, "invalid type: floating point `-32001.0`, expected i64");
}

TEST(JsonNumber, AWholeCountIsAnIntegerFromZeroUpAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> count;
  };
  // The top of the range is the full uint64, past INT64_MAX, so both integer kinds a value may
  // hold have to be handled. 1.0 and 1e3 are whole in value but are held as doubles, and so are no
  // count.
  const Case cases[] = {{"0", 0},
                        {"42", 42},
                        {"9223372036854775807", INT64_MAX},
                        {"18446744073709551615", UINT64_MAX},
                        {"-1", std::nullopt},
                        {"1.0", std::nullopt},
                        {"2.5", std::nullopt},
                        {"1e3", std::nullopt},
                        {"\"5\"", std::nullopt},
                        {"true", std::nullopt},
                        {"null", std::nullopt}};
  for (const auto& c : cases) {
    auto v = read(c.text);
    ASSERT_TRUE(v) << c.text;
    // The function takes a pointer, so the result of a member lookup can be passed straight on, a
    // null one included.
    EXPECT_EQ(whole_count(&*v), c.count) << c.text;
  }
  EXPECT_EQ(whole_count(nullptr), std::nullopt) << "an absent member";
}

TEST(JsonDecode, AnyNumberReadsAsADoubleAndNothingElseDoes) {
  struct Case {
    const char* text;
    std::optional<double> number;
    const char* error;
  };
  // 18446744073709551615 has no exact double and rounds to 2^64. The expected literal rounds the
  // same way, so the two compare equal. Integers of either sign are converted, but a number inside
  // a string is not.
  const Case cases[] = {{"0", 0.0, ""},
                        {"-2", -2.0, ""},
                        {"2.5", 2.5, ""},
                        {"1e3", 1000.0, ""},
                        {"18446744073709551615", 18446744073709551615.0, ""},
                        {"\"1\"", std::nullopt, "invalid type: string \"1\", expected f64"},
                        {"true", std::nullopt, "invalid type: boolean `true`, expected f64"},
                        {"null", std::nullopt, "invalid type: null, expected f64"}};
  for (const auto& c : cases) {
    auto v = read(c.text);
    ASSERT_TRUE(v) << c.text;
    const auto number = get_f64(*v);
    if (c.number) {
      ASSERT_TRUE(number) << c.text;
      EXPECT_EQ(*number, *c.number) << c.text;
    } else {
      ASSERT_FALSE(number) << c.text;
      EXPECT_EQ(number.error().message, c.error) << c.text;
    }
  }
}

TEST(JsonWrite, MembersByKeyAreInByteOrderWhateverTheWrittenOrder) {
  // Upper case comes before lower case, "B" being 0x42 and "a" 0x61, and "é" comes last because
  // its UTF-8 bytes are above all of ASCII. The empty key sorts first.
  const auto v = read(R"({"b":1,"\u00e9":2,"a":3,"B":4,"":5})");
  ASSERT_TRUE(v);
  std::string keys;
  for (const auto* member : members_by_key(v->get_object())) {
    // The separator after each key makes the empty one visible: it is the bar at the very start of
    // the expected text.
    keys.append(member->key()).push_back('|');
  }
  EXPECT_EQ(keys, "|B|a|b|\u00e9|");
}

TEST(JsonValues, OptionalMembersAndTextListsFromTheSystemsContainers) {
  EXPECT_EQ(to_text(value_or_null(std::optional<std::string>{})), "null");
  EXPECT_EQ(to_text(value_or_null(std::optional<std::string>{"a \"b\""})), R"("a \"b\"")");
  EXPECT_EQ(to_text(value_or_null(std::optional<std::uint64_t>{})), "null");
  // The highest uint64 must stay unsigned on its way into the value; as a signed integer it would
  // be written as -1.
  EXPECT_EQ(to_text(value_or_null(std::optional<std::uint64_t>{UINT64_MAX})),
            "18446744073709551615");
  EXPECT_EQ(to_text(text_array({})), "[]");
  EXPECT_EQ(to_text(text_array({"b", "a", "", "b"})), R"(["b","a","","b"])")
      << "in the list's order, empty texts and repeats kept";
}

TEST(JsonDecode, RecordFieldsFromObjectsAndArrays) {
  // The order of the names sets the field numbers used below: 0 is "name" and 1 is "type".
  const RecordShape shape{"struct Pair", {"name", "type"}, 2};
  // Members of an object are matched by name, so their order does not matter and an unknown one
  // such as "extra" is passed over.
  const auto object_value = *read(R"({"type":"t","extra":[1],"name":"n"})");
  auto object = record_fields(object_value, shape);
  ASSERT_TRUE(object);
  EXPECT_EQ(*object->get(0), "n");
  EXPECT_EQ(*object->get(1), "t");

  // An array is matched by position instead, in the order of the names in the shape.
  const auto array_value = *read(R"(["n","t"])");
  auto array = record_fields(array_value, shape);
  ASSERT_TRUE(array);
  EXPECT_EQ(*array->get(1), "t");

  EXPECT_EQ(record_fields(*read(R"(["n"])"), shape).error().message,
            "invalid length 1, expected struct Pair with 2 elements");
  // An element too many is refused, unlike an extra member of an object, since an array has no
  // name by which to tell it apart.
  EXPECT_FALSE(record_fields(*read(R"(["n","t","x"])"), shape));
  EXPECT_EQ(record_fields(*read("\"n\""), shape).error().message,
            "invalid type: string \"n\", expected struct Pair");

  const auto missing_value = *read(R"({"name":"n"})");
  auto missing = record_fields(missing_value, shape);
  // An absent member does not fail the record as a whole. The error comes only when that field is
  // asked for as required, so a caller can still treat it as optional.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->required(1).error().message, "missing field `type`");
}

}  // namespace
}  // namespace halvex::json
