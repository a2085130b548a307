/*
 * Checks that a JSON array of node outputs is read in order, each element being an object or a
 * name and type pair, and that one bad element refuses the whole list.
 */
#include "types/node_output.hpp"

#include "base/json/read.hpp"
#include "types/types_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvex::types {
namespace {

using ::testing::HasSubstr;

using types_testing::parsed;

TEST(NodeOutputList, ReadsObjectsAndPairsInArrayOrder) {
  auto read = read_node_outputs(parsed(
      R"([{"type":"json","name":"result","note":{"dropped":true}},["log","text"],{"name":"n","type":"t","name":"last"}])"));
  ASSERT_TRUE(read) << read.error().message;
  // Members may come in either order and unknown ones are dropped. The third element gives `name`
  // twice, and the later value, `last`, stands.
  EXPECT_EQ(*read, (std::vector<NodeOutput>{{"result", "json"}, {"log", "text"}, {"last", "t"}}));

  auto empty = read_node_outputs(parsed("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(NodeOutputList, OneBadElementFailsTheWholeList) {
  // In `[{"type":2}]` the name is missing as well, but the wrong kind of `type` is what gets
  // reported. A pair must have exactly two elements.
  const struct {
    const char* text;
    const char* fragment;
  } cases[] = {
      {R"([{"name":"a","type":"t"},{"name":"b"}])", "missing field `type`"},
      {R"([["only-name"]])", "struct NodeOutput with 2 elements"},
      {R"([["a","b","c"]])", "fewer elements"},
      {R"(["a"])", "expected struct NodeOutput"},
      {R"([{"name":"a","type":null}])", "invalid type: null, expected a string"},
      {R"([{"name":1,"type":"t"}])", "invalid type: integer `1`, expected a string"},
      {R"([{"type":2}])", "invalid type: integer `2`, expected a string"},
      {"null", "invalid type: null"},
      {R"({"name":"a","type":"t"})", "invalid type: map"},
      {R"("outputs")", "invalid type: string"},
  };
  for (const auto& c : cases) {
    auto read = read_node_outputs(parsed(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_THAT(read.error().message, HasSubstr(c.fragment)) << c.text;
  }
}

}  // namespace
}  // namespace halvex::types
