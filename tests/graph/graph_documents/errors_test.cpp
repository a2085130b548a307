/*
 * Fixes the character rules for graph and node ids and the texts that GraphError produces. The id
 * tests parse plain strings and look at the error's kind and message. The GraphError tests build
 * each error through its factory function and compare the display message, the one-line debug form
 * or the indented one. An id error can be wrapped in a GraphError, so the two halves share their
 * messages.
 */
#include "graph/graph_documents/errors.hpp"
#include "graph/graph_documents/ids.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace halvex::graph_documents {
namespace {

TEST(GraphId, AcceptsLowerCaseDigitsAndSeparators) {
  // "_unset" is the id a graph gets when its document names none, so it has to satisfy the rule as
  // well.
  for (const char* id : {"cache-tier", "tier_2", "9", "_unset"}) {
    const auto parsed = GraphId::parse(id);
    ASSERT_TRUE(parsed) << id;
    EXPECT_EQ(parsed->str(), id);
  }
}

TEST(GraphId, RefusesOtherCharactersNamingTheWholeId) {
  // The bytes c3 a9 are "é" in UTF-8, which is not an ASCII letter. The leading space in " x" is
  // not trimmed away but makes the id invalid.
  for (const char* id : {"Cache-tier", "cache tier", "cache.tier", "a/b", "caf\xc3\xa9", " x"}) {
    const auto parsed = GraphId::parse(id);
    ASSERT_FALSE(parsed) << id;
    EXPECT_EQ(parsed.error().kind(), IdError::Kind::InvalidChars);
    EXPECT_EQ(
        parsed.error().message(),
        std::string("Graph ID must be lowercase alphanumeric with hyphens/underscores: ") + id);
  }
  const auto empty = GraphId::parse("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Graph ID cannot be empty");
}

TEST(NodeId, AllowsUpperCase) {
  // Unlike a graph id, a node id may contain capitals: "Cache-tier" is refused above, while
  // "Start-Cache" passes here.
  for (const char* id : {"Start-Cache", "step_1", "A"}) {
    EXPECT_TRUE(NodeId::parse(id)) << id;
  }
  const auto spaced = NodeId::parse("start cache");
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().message(),
            "Node ID must be alphanumeric with hyphens/underscores: start cache");
  const auto empty = NodeId::parse("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Node ID cannot be empty");
}

TEST(GraphError, DisplayTexts) {
  // The prefix is kept even when the detail is empty, so validation("") ends in a colon and a
  // space. A wrapped id error shows its own message with no prefix, and its subject decides
  // whether that message says Graph ID or Node ID.
  const struct {
    GraphError error;
    std::string message;
  } cases[] = {
      {GraphError::io_message("disk gone"), "IO error: disk gone"},
      {GraphError::parse("Failed to parse g.toml as graph: x"),
       "Parse error: Failed to parse g.toml as graph: x"},
      {GraphError::validation("Duplicate node ID: a"), "Validation error: Duplicate node ID: a"},
      {GraphError::cyclic_dependency("a -> b"), "Cyclic dependency: a -> b"},
      {GraphError::missing_dependency("b"), "Missing dependency: b"},
      {GraphError::execution("x"), "Execution error: x"},
      {GraphError::capability_not_found("ai.chat"), "Capability not found: ai.chat"},
      {GraphError::node_not_found("n1"), "Node not found: n1"},
      {GraphError::integrity("hash mismatch"), "Integrity error: hash mismatch"},
      {GraphError::broadcast("channel closed"), "Broadcast failed: channel closed"},
      {GraphError::validation(""), "Validation error: "},
      {GraphError::invalid_graph_id(IdError::empty(IdSubject::kGraphId)),
       "Graph ID cannot be empty"},
      {GraphError::invalid_node_id(IdError::invalid_chars(IdSubject::kNodeId, "a b")),
       "Node ID must be alphanumeric with hyphens/underscores: a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(GraphError, IoShowsTheContextThenTheSystemText) {
  // ENOENT supplies both the code 2 and the system text, so the expected strings hold on platforms
  // that use this number and wording. The message joins context and system text with a colon; the
  // debug form keeps them apart as fields.
  const auto error =
      GraphError::io("Failed to read /nonexistent/g.toml",
                     boost::system::error_code(ENOENT, boost::system::system_category()));
  EXPECT_EQ(error.message(), "Failed to read /nonexistent/g.toml: No such file or directory");
  EXPECT_EQ(error.debug_form().pretty(),
            "Io {\n"
            "    context: \"Failed to read /nonexistent/g.toml\",\n"
            "    source: Error {\n"
            "        category: \"system\",\n"
            "        code: 2,\n"
            "        message: \"No such file or directory\",\n"
            "    },\n"
            "}");
}

// The debug form names the variant and quotes its payload. An empty-id error has no payload and
// prints as a bare word, without its subject. Quotes within a text are escaped, so `bad "x"`
// appears as "bad \"x\"". The pretty form puts each part on its own line, indented by four spaces,
// with a trailing comma.
TEST(GraphError, DebugForms) {
  EXPECT_EQ(GraphError::invalid_node_id(IdError::empty(IdSubject::kNodeId)).debug(),
            "InvalidNodeId(Empty)");
  EXPECT_EQ(GraphError::invalid_graph_id(GraphId::parse("Cache").error()).debug(),
            R"(InvalidGraphId(InvalidChars("Cache")))");
  EXPECT_EQ(GraphError::parse(R"(bad "x")").debug(), R"(Parse("bad \"x\""))");
  EXPECT_EQ(GraphError::broadcast("channel closed").debug(), R"(Broadcast("channel closed"))");
  EXPECT_EQ(GraphError::invalid_node_id(IdError::empty(IdSubject::kNodeId)).debug_form().pretty(),
            "InvalidNodeId(\n"
            "    Empty,\n"
            ")");
}

}  // namespace
}  // namespace halvex::graph_documents
