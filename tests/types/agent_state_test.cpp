/*
 * Pins the text forms of AgentState: the exact words in both directions, the JSON reader with the
 * wording of its refusals, and the writer that puts a state into an object. The last test feeds
 * the writer's output back to the reader, so the two must agree on every state listed in kAll.
 */
#include "types/agent_state.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "types/types_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvex::types {
namespace {

using ::testing::HasSubstr;

using types_testing::parsed;

// Keep this in declaration order: the first test compares each index with the enumerator's numeric
// value.
constexpr AgentState kAll[] = {AgentState::Active, AgentState::Melded, AgentState::Split,
                               AgentState::Inactive};

TEST(AgentState, WordsAreTheCapitalisedVariantNamesInDeclarationOrder) {
  const char* words[] = {"Active", "Melded", "Split", "Inactive"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kAll[i]), i);
    EXPECT_EQ(as_str(kAll[i]), words[i]);
    EXPECT_EQ(agent_state_from_str(words[i]), kAll[i]);
  }
  // Near misses show that the match is exact, with no case folding, trimming or prefixes.
  for (const char* text : {"melded", "MELDED", " Melded", "Melded ", "", "Meld"}) {
    EXPECT_FALSE(agent_state_from_str(text)) << text;
  }
}

TEST(AgentState, ReadsTheWordAsAStringOrAsTheSingleKeyOfAnObject) {
  const struct {
    const char* text;
    AgentState state;
  } reads[] = {
      {R"("Melded")", AgentState::Melded},
      {R"("Inactive")", AgentState::Inactive},
      {R"({"Split":null})", AgentState::Split},
  };
  for (const auto& c : reads) {
    auto state = read_agent_state(parsed(c.text));
    ASSERT_TRUE(state) << c.text << ": " << state.error().message;
    EXPECT_EQ(*state, c.state) << c.text;
  }

  // The messages are matched as substrings, so some rows give only the telling part. In the last
  // row the key is a known state, but its value must be null, so the 1 is refused.
  const struct {
    const char* text;
    const char* message;
  } refusals[] = {
      {R"("melded")",
       "unknown variant `melded`, expected one of `Active`, `Melded`, `Split`, `Inactive`"},
      {"3", "invalid type: integer `3`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"(["Active"])", "invalid type: sequence, expected string or map"},
      {"{}", "map with a single key"},
      {R"({"Active":null,"Split":null})", "map with a single key"},
      {R"({"active":null})", "unknown variant `active`"},
      {R"({"Active":1})", "invalid type: integer `1`"},
  };
  for (const auto& c : refusals) {
    auto state = read_agent_state(parsed(c.text));
    ASSERT_FALSE(state) << c.text;
    EXPECT_THAT(state.error().message, HasSubstr(c.message)) << c.text;
  }
}

TEST(AgentState, PutsTheStateMemberReplacingAnExistingOne) {
  boost::json::object object;
  object["name"] = "a";
  // A number stands here first, to show that the old value is replaced whatever its type, without
  // a second "state" key.
  object["state"] = 1;
  json_put_agent_state(object, AgentState::Melded);
  EXPECT_EQ(json::to_text(boost::json::value(object)), R"({"name":"a","state":"Melded"})");
  for (const auto state : kAll) {
    boost::json::object fresh;
    json_put_agent_state(fresh, state);
    auto read = read_agent_state(fresh.at("state"));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, state);
  }
}

}  // namespace
}  // namespace halvex::types
