// The query string read as a form, and the one refusal a route's query can meet: a key given
// twice.

#include "servers/api/query.hpp"

#include "api_test_support.hpp"

#include <gtest/gtest.h>

namespace halvex::api::query_tests {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pins how a query string becomes key and value pairs, and how single_query_value picks one key
// from a request's target. Malformed input is kept or replaced instead of refused; a repeat of the
// requested key is an error.
TEST(QueryPairs, DecodedAsAFormLeniently) {
  struct Case {
    const char* query;
    Pairs pairs;
  };
  // Empty pieces between ampersands vanish, and the first equals sign splits a pair. In se%63+x%2B
  // the bare plus becomes a space and %2B a literal plus, giving "sec x+".
  const Case cases[] = {
      {"", {}},
      {"filter=sec&x=1", {{"filter", "sec"}, {"x", "1"}}},
      {"&&filter=&", {{"filter", ""}}},
      {"flag", {{"flag", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"f%69lter=se%63+x%2B", {{"filter", "sec x+"}}},
      {"q=%zz%4", {{"q", "%zz%4"}}},
      {"q=%C3%A9%FF", {{"q", "\xC3\xA9\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_pairs(c.query), c.pairs) << c.query;
  }
}

TEST(SingleQueryValue, AbsentPresentOrRefusedWhenRepeated) {
  struct Case {
    const char* target;
    std::optional<std::string> value;
  };
  // A repeated key other than the one asked for is no error, and an empty value differs from an
  // absent one.
  const Case cases[] = {
      {"/api/v1/capabilities", std::nullopt},
      {"/api/v1/capabilities?", std::nullopt},
      {"/api/v1/capabilities?other=1&other=2", std::nullopt},
      {"/api/v1/capabilities?filter=", ""},
      {"/api/v1/capabilities?x=1&filter=se%63", "sec"},
  };
  for (const auto& c : cases) {
    auto value = single_query_value(testing::request("GET", c.target), "filter");
    ASSERT_TRUE(value) << c.target;
    EXPECT_EQ(*value, c.value) << c.target;
  }

  // The repetition counts after decoding.
  for (const char* target : {"/x?filter=a&filter=b", "/x?filter=a&f%69lter=a"}) {
    // Equal values do not excuse the repeat: f%69lter decodes to filter.
    auto refused = single_query_value(testing::request("GET", target), "filter");
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error().status, 400u);
    EXPECT_EQ(refused.error().header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused.error().body, "Failed to deserialize query string: duplicate field `filter`");
  }
}

}  // namespace
}  // namespace halvex::api::query_tests
