/*
 * Checks how TOML values become parameter values and generic values, and how both turn into JSON.
 * Text is parsed by params_doc, a node is picked from the document, and the reader under test
 * converts it; param_v shortens that path for a single parameter. Results are compared as typed
 * values and as JSON, since each can hide a difference the other shows. Date-times get special
 * attention, because JSON has no such kind and they travel as a map with one marker key.
 */
#include "graph/graph_documents/param_value.hpp"

#include "base/toml_text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace halvex::graph_documents {
namespace {

// A parse failure is recorded without ending the test, as the fatal assertions cannot be used in a
// function that returns a value. The caller then gets an empty table.
toml::table params_doc(std::string_view text) {
  auto parsed = base::parse_toml(text, "params");
  EXPECT_TRUE(parsed) << text << ": " << parsed.error().description;
  return parsed ? std::move(*parsed) : toml::table{};
}

// The parameter `v` of a one-line `params` table.
ParamValue param_v(std::string_view line) {
  // The document stays in a local variable because get returns a pointer into it, which has to
  // remain valid during the read.
  const auto doc = params_doc(std::string("[params]\n").append(line));
  auto table = read_param_table(*doc.get("params"));
  EXPECT_TRUE(table) << line << ": " << table.error().describe();
  // A failed read or an absent key gives a text that no case expects, so the caller's comparison
  // fails instead of an empty result being dereferenced.
  if (!table || !table->contains("v")) return ParamValue{std::string("<absent>")};
  return table->find("v")->second;
}

// The kind comes from the TOML syntax and not from what the text looks like: "1" in quotation
// marks stays a string, and 1.0 stays a double although its value is whole.
TEST(ParamValue, ShapeByTomlKind) {
  using Array = ParamValue::Array;
  using Map = ParamValue::Map;
  struct Case {
    std::string_view line;
    ParamValue expected;
    std::string_view json;
  };
  // The integers include both ends of the 64-bit range. Date-times are normalised on the way: a
  // blank between date and time becomes T, and the fraction .500 loses its trailing zeros and
  // becomes .5, while .999999 stays whole.
  const Case cases[] = {
      {"v = \"1\"", {std::string("1")}, R"("1")"},
      {"v = \"true\"", {std::string("true")}, R"("true")"},
      {"v = \"1.5\"", {std::string("1.5")}, R"("1.5")"},
      {"v = 1", {std::int64_t{1}}, "1"},
      {"v = -42", {std::int64_t{-42}}, "-42"},
      {"v = 9223372036854775807", {std::int64_t{9223372036854775807}}, "9223372036854775807"},
      {"v = -9223372036854775808",
       {std::numeric_limits<std::int64_t>::min()},
       "-9223372036854775808"},
      {"v = 1.0", {1.0}, "1.0"},
      {"v = 2e3", {2000.0}, "2e3"},
      {"v = 1.5", {1.5}, "1.5"},
      {"v = true", {true}, "true"},
      {"v = []", {Array{}}, "[]"},
      {"v = {}", {Map{}}, "{}"},
      {"v = [1, \"a\", 1.5, false, [2], { k = 3 }]",
       {Array{{std::int64_t{1}},
              {std::string("a")},
              {1.5},
              {false},
              {Array{{std::int64_t{2}}}},
              {Map{{"k", {std::int64_t{3}}}}}}},
       R"([1, "a", 1.5, false, [2], {"k": 3}])"},
      {"v = { b = 1, a = \"x\" }",
       {Map{{"a", {std::string("x")}}, {"b", {std::int64_t{1}}}}},
       R"({"a": "x", "b": 1})"},
      {"v = 1979-05-27 07:32:00Z",
       {Map{{"$__toml_private_datetime", {std::string("1979-05-27T07:32:00Z")}}}},
       R"({"$__toml_private_datetime": "1979-05-27T07:32:00Z"})"},
      {"v = 1979-05-27T00:32:00.999999-07:00",
       {Map{{"$__toml_private_datetime", {std::string("1979-05-27T00:32:00.999999-07:00")}}}},
       R"({"$__toml_private_datetime": "1979-05-27T00:32:00.999999-07:00"})"},
      {"v = 07:32:00.500",
       {Map{{"$__toml_private_datetime", {std::string("07:32:00.5")}}}},
       R"({"$__toml_private_datetime": "07:32:00.5"})"},
      {"v = 1979-05-27",
       {Map{{"$__toml_private_datetime", {std::string("1979-05-27")}}}},
       R"({"$__toml_private_datetime": "1979-05-27"})"},
      {"v = 1979-05-27T07:32:00",
       {Map{{"$__toml_private_datetime", {std::string("1979-05-27T07:32:00")}}}},
       R"({"$__toml_private_datetime": "1979-05-27T07:32:00"})"},
  };
  for (const auto& c : cases) {
    // The typed comparison comes first, so a wrong kind is reported as such before its JSON form
    // is looked at.
    const ParamValue read = param_v(c.line);
    EXPECT_EQ(read, c.expected) << c.line;
    // Parsed JSON keeps the number kind, so 1.0 and 1 differ here as they must.
    EXPECT_EQ(read.to_json(), boost::json::parse(c.json))
        << c.line << " gave " << boost::json::serialize(read.to_json());
  }
}

// TOML can write infinities and nan but JSON cannot, so the value keeps the double and only the
// conversion to JSON turns it into null.
TEST(ParamValue, NonFiniteFloatsReadAndBecomeNull) {
  for (std::string_view line : {"v = inf", "v = +inf", "v = -inf", "v = nan"}) {
    const ParamValue read = param_v(line);
    ASSERT_TRUE(std::holds_alternative<double>(read.value)) << line;
    // Checking for a value that is not finite covers nan as well, which an equality test could
    // not, as nan is unequal to itself.
    EXPECT_FALSE(std::isfinite(std::get<double>(read.value))) << line;
    EXPECT_TRUE(read.to_json().is_null()) << line;
  }
  // The loop would also accept an infinity of the wrong sign, so the sign is checked here.
  EXPECT_LT(std::get<double>(param_v("v = -inf").value), 0.0);
}

TEST(ParamValue, ParamsTableShapes) {
  const auto empty = params_doc("[params]\n");
  // A header with nothing under it is a valid empty table and not an error.
  EXPECT_TRUE(read_param_table(*empty.get("params")).value().empty());

  // An inline table is read like one under a header, and nesting is kept down to the array inside
  // b.
  const auto inline_table = params_doc("params = { a = 1, b = { c = [true] } }");
  EXPECT_EQ(param_table_to_json(read_param_table(*inline_table.get("params")).value()),
            boost::json::parse(R"({"a": 1, "b": {"c": [true]}})"));

  // A bare date-time in place of the table is taken in its marker form.
  const auto stamp = params_doc("params = 1979-05-27T07:32:00Z");
  EXPECT_EQ(param_table_to_json(read_param_table(*stamp.get("params")).value()),
            boost::json::parse(R"({"$__toml_private_datetime": "1979-05-27T07:32:00Z"})"));

  struct Refusal {
    std::string_view doc;
    std::string_view described;
  };
  // The position is that of the value: "params = " takes nine characters, so the value starts at
  // column 10. Scalars are quoted in the message, whereas an array is only called a sequence.
  const Refusal refusals[] = {
      {"params = \"a=1\"", "invalid type: string \"a=1\", expected a map at line 1 column 10"},
      {"params = 5", "invalid type: integer `5`, expected a map at line 1 column 10"},
      {"params = 0.5", "invalid type: floating point `0.5`, expected a map at line 1 column 10"},
      {"params = false", "invalid type: boolean `false`, expected a map at line 1 column 10"},
      {"params = [1]", "invalid type: sequence, expected a map at line 1 column 10"},
  };
  for (const auto& r : refusals) {
    const auto doc = params_doc(r.doc);
    const auto read = read_param_table(*doc.get("params"));
    ASSERT_FALSE(read) << r.doc;
    EXPECT_EQ(read.error().describe(), r.described);
  }
}

// The integers lie just outside the limits that ShapeByTomlKind accepts, plus 2 to the 64th, which
// does not fit an unsigned 64-bit number either. 1e400 is beyond the largest double, about
// 1.8e308, and is refused instead of becoming infinity.
TEST(ParamValue, OutOfRangeNumbersFailTheDocumentWithTheirPosition) {
  // The TOML reader refuses these while parsing, so no params table is ever read from them.
  for (std::string_view doc :
       {"[params]\nv = 18446744073709551616\n", "[params]\nv = 9223372036854775808\n",
        "[params]\nv = -9223372036854775809\n", "[params]\nv = 1e400\n",
        "[params]\nv = [1, -1e400]\n"}) {
    const auto parsed = base::parse_toml(doc, "params");
    ASSERT_FALSE(parsed) << doc;
    EXPECT_NE(parsed.error().description.find("line 2"), std::string::npos)
        << parsed.error().description;
  }
}

TEST(TomlValue, KindsAndJson) {
  const auto doc = params_doc(
      "s = \"x\"\ni = -3\nf = 0.25\nb = true\nd = 1979-05-27 07:32:00Z\n"
      "a = [1, \"two\"]\n[t]\nz = 1\nm = nan\n");
  // The whole document is read as one value, so the root becomes a table and the keys above [t]
  // sit beside it.
  const auto read = TomlValue::deserialize(doc);
  ASSERT_TRUE(read) << read.error().describe();
  // This reference and the one below point into read, which therefore has to outlive them.
  const auto& table = std::get<TomlValue::Table>(read->value);
  const auto& stamp = std::get<TomlDatetime>(table.find("d")->second.value);
  EXPECT_EQ(stamp.text(), "1979-05-27T07:32:00Z");
  EXPECT_EQ(read->to_json(), boost::json::parse(R"({
      "a": [1, "two"], "b": true, "d": {"$__toml_private_datetime": "1979-05-27T07:32:00Z"},
      "f": 0.25, "i": -3, "s": "x", "t": {"m": null, "z": 1}})"));
  // Comparing JSON objects ignores the order of their keys, so the order is checked on the text:
  // "a" comes first although the document begins with "s".
  EXPECT_EQ(boost::json::serialize(read->to_json()).substr(0, 5), R"({"a":)");

  // A date-time has one JSON form, whether read as a parameter or as a generic value.
  EXPECT_EQ(table.find("d")->second.to_json(), param_v("v = 1979-05-27 07:32:00Z").to_json());

  // These two cover the forms the document above lacks, a time without a date and an offset that
  // is not a whole number of hours.
  const auto offset = params_doc("v = 07:32:00.500\nw = 2001-02-03T04:05:06+05:30");
  EXPECT_EQ(std::get<TomlDatetime>(TomlValue::deserialize(*offset.get("v"))->value).text(),
            "07:32:00.5");
  EXPECT_EQ(std::get<TomlDatetime>(TomlValue::deserialize(*offset.get("w"))->value).text(),
            "2001-02-03T04:05:06+05:30");
}

TEST(TomlValue, HeldBackDateTimeMarkersTurnBackIntoDateTimes) {
  // The doubled backslash leaves an escape for TOML to resolve, so the last value holds a real
  // line break after a valid date. A reader that stopped at the end of the date would wrongly
  // accept it.
  const auto doc = params_doc(
      "good = { \"$__toml_private_datetime\" = \"1979-05-27T07:32:00-07:00\" }\n"
      "bad = { \"$__toml_private_datetime\" = \"yesterday\" }\n"
      "sneaky = { \"$__toml_private_datetime\" = \"1979-05-27\\nx = 1\" }\n");
  const auto good = TomlValue::deserialize(*doc.get("good"));
  ASSERT_TRUE(good) << good.error().describe();
  const auto& stamp = std::get<TomlDatetime>(good->value);
  EXPECT_EQ(stamp.text(), "1979-05-27T07:32:00-07:00");
  ASSERT_TRUE(stamp.offset);
  // Offsets are signed minutes: -07:00 is -(7 * 60) = -420.
  EXPECT_EQ(stamp.offset->minutes, -420);

  for (const char* key : {"bad", "sneaky"}) {
    const auto read = TomlValue::deserialize(*doc.get(key));
    ASSERT_FALSE(read) << key;
    // The path is relative to the node that was passed in, so it names the marker key alone and
    // not the outer key.
    EXPECT_EQ(read.error().path_text(), "$__toml_private_datetime");
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test; the rest of the message is left open.
    EXPECT_EQ(read.error().message.rfind("invalid date-time: ", 0), 0u) << read.error().message;
  }
}

}  // namespace
}  // namespace halvex::graph_documents
