/*
 * Runs the structural checks over hand-built node lists and compares what they return, and for
 * capabilities what they log, with exact text. A check gives an empty optional when the list
 * passes and otherwise one GraphError for the first problem it meets, so the order of nodes and of
 * their dependencies decides which name is expected. The checks are called on their own here, so a
 * list that would fail one of them can still be given to another.
 */
#include "graph/graph_documents/validation.hpp"

#include "base/log_targets.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvex::graph_documents {
namespace {

// Sets just the three fields these tests vary and leaves the rest at their defaults. No check runs
// here, so repeated ids, unknown dependencies and malformed capabilities can be built freely.
DeploymentGraphNode validated_node(std::string id, std::vector<std::string> depends_on = {},
                                   std::optional<std::string> capability = std::nullopt) {
  DeploymentGraphNode node;
  node.id = std::move(id);
  node.depends_on = std::move(depends_on);
  node.capability = std::move(capability);
  return node;
}

// The display text of a check's error, or "" when it passed.
std::string failure_of(const std::optional<GraphError>& error) {
  // Folding a pass into "" lets one string column in the case tables cover both outcomes.
  return error ? error->message() : std::string();
}

TEST(StructuralChecks, EmptyNodeListPassesEveryCheck) {
  // With no nodes there is nothing to compare, follow or warn about, so an empty list is valid
  // input and not an error.
  const std::vector<DeploymentGraphNode> none;
  EXPECT_FALSE(check_duplicate_node_ids(none));
  EXPECT_FALSE(check_missing_dependencies(none));
  EXPECT_FALSE(detect_dependency_cycles(none));
  EXPECT_FALSE(warn_unknown_capability_namespaces(known_capability_namespaces(), none));
}

TEST(StructuralChecks, DuplicateIdsNameTheFirstRepeatedIdByteForByte) {
  // The scan meets the second b at index 3 before the second a at index 4, so b is reported
  // although a stands first in the list.
  const std::vector<DeploymentGraphNode> repeated = {validated_node("a"), validated_node("b"),
                                                     validated_node("c"), validated_node("b"),
                                                     validated_node("a")};
  const auto error = check_duplicate_node_ids(repeated);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), GraphError::Kind::Validation);
  EXPECT_EQ(error->text(), "Duplicate node ID: b");
  EXPECT_EQ(error->message(), "Validation error: Duplicate node ID: b");

  // Ids that differ only in case are different ids.
  const std::vector<DeploymentGraphNode> cased = {validated_node("a"), validated_node("A")};
  EXPECT_FALSE(check_duplicate_node_ids(cased));
}

TEST(StructuralChecks, MissingDependencyNamesItsNodeAndTheFirstUnknownEntry) {
  struct Case {
    const char* name;
    std::vector<DeploymentGraphNode> nodes;
    std::string expected;  // empty: passes
  };
  // Existence is judged against the whole list, so a may depend on b before b is written. In the
  // second case b is found, x is the first unknown entry, and y is not reported. In the third,
  // node b comes before c, so q is named and p is not.
  const std::vector<Case> cases = {
      {"dependency written later", {validated_node("a", {"b"}), validated_node("b")}, ""},
      {"first unknown entry",
       {validated_node("a", {"b", "x", "y"}), validated_node("b")},
       "Validation error: Node 'a' depends on non-existent node 'x'"},
      {"first node in document order",
       {validated_node("a"), validated_node("b", {"q"}), validated_node("c", {"p"})},
       "Validation error: Node 'b' depends on non-existent node 'q'"},
      {"ids compared exactly",
       {validated_node("a"), validated_node("b", {"A"})},
       "Validation error: Node 'b' depends on non-existent node 'A'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(check_missing_dependencies(c.nodes)), c.expected) << c.name;
  }
}

TEST(StructuralChecks, CycleNamesTheNodeReachedTwiceOnThePath) {
  struct Case {
    const char* name;
    std::vector<DeploymentGraphNode> nodes;
    std::string expected;  // empty: passes
  };
  // The name in the error is the node that closes the loop on the current search path, and
  // searches start in document order. Written a, b, c the path a, b, c returns to a; the same loop
  // written c, a, b starts at c and so names c.
  const std::vector<Case> cases = {
      {"a b c a from a",
       {validated_node("a", {"b"}), validated_node("b", {"c"}), validated_node("c", {"a"})},
       "Cyclic dependency: Dependency cycle detected involving node 'a'"},
      {"same cycle written c a b",
       {validated_node("c", {"a"}), validated_node("a", {"b"}), validated_node("b", {"c"})},
       "Cyclic dependency: Dependency cycle detected involving node 'c'"},
      // The cycle b c b is entered from a: it names b, not a and not c, which holds the entry.
      {"cycle behind the start",
       {validated_node("a", {"b"}), validated_node("b", {"c"}), validated_node("c", {"b"})},
       "Cyclic dependency: Dependency cycle detected involving node 'b'"},
      {"self dependency",
       {validated_node("a"), validated_node("s", {"a", "s"})},
       "Cyclic dependency: Dependency cycle detected involving node 's'"},
      // The entries are followed depth first, in order: d's cycle is reached through b's
      // first entry before c's through the second.
      {"first cycle in search order",
       {validated_node("b", {"d", "c"}), validated_node("c", {"c"}), validated_node("d", {"e"}),
        validated_node("e", {"d"})},
       "Cyclic dependency: Dependency cycle detected involving node 'd'"},
      {"diamond",
       {validated_node("a"), validated_node("b", {"a"}), validated_node("c", {"a"}),
        validated_node("d", {"b", "c"})},
       ""},
      // A node already searched from another start is passed over, not taken for a cycle.
      {"shared dependency searched earlier",
       {validated_node("x", {"z"}), validated_node("y", {"z", "x"}), validated_node("z")},
       ""},
      {"unknown dependency is a dead end",
       {validated_node("a", {"ghost"}), validated_node("b", {"ghost", "a"})},
       ""},
      // The later node of a repeated id replaces the earlier one's dependencies.
      {"repeated id, later list counts",
       {validated_node("a", {"b"}), validated_node("b"), validated_node("b", {"a"})},
       "Cyclic dependency: Dependency cycle detected involving node 'a'"},
      {"repeated id, earlier cycle replaced",
       {validated_node("a", {"b"}), validated_node("b", {"a"}), validated_node("b")},
       ""},
  };
  for (const auto& c : cases) {
    const auto error = detect_dependency_cycles(c.nodes);
    EXPECT_EQ(failure_of(error), c.expected) << c.name;
    // The kind is checked only on failure, since a passing case has no error to ask.
    if (error) {
      EXPECT_EQ(error->kind(), GraphError::Kind::CyclicDependency) << c.name;
    }
  }
}

TEST(StructuralChecks, LongChainIsSearchedWithoutRunningOutOfStack) {
  // Each node depends on the next, so the search path is as long as the graph; the last node
  // closes a cycle back to the first when asked to.
  constexpr int kLength = 100000;
  std::vector<DeploymentGraphNode> chain;
  chain.reserve(kLength);
  for (int i = 0; i < kLength; ++i) {
    // Node n0 depends on n1, n1 on n2, and so on; the last node, n99999, gets an empty list, which
    // leaves the chain free of cycles.
    chain.push_back(validated_node("n" + std::to_string(i),
                                   i + 1 < kLength
                                       ? std::vector<std::string>{"n" + std::to_string(i + 1)}
                                       : std::vector<std::string>{}));
  }
  EXPECT_FALSE(detect_dependency_cycles(chain));
  EXPECT_FALSE(check_missing_dependencies(chain));

  // Turning the last node back to n0 makes the loop as long as the whole chain. The search starts
  // at n0 and reaches it again after the final node, so n0 is named.
  chain.back().depends_on = {"n0"};
  EXPECT_EQ(failure_of(detect_dependency_cycles(chain)),
            "Cyclic dependency: Dependency cycle detected involving node 'n0'");
}

TEST(StructuralChecks, CapabilityNamespaces) {
  struct Case {
    std::optional<std::string> capability;
    std::optional<std::string> warned_namespace;  // none: silent
    std::string failure;                          // empty: passes
  };
  // The namespace is what stands before the first dot: `pyrrhen.a.b` is known by `pyrrhen`. An
  // empty operation, as in `crypto.`, passes, and an empty namespace, as in `.put`, is merely
  // unknown. Only a capability with no dot fails the check, while an absent one is skipped.
  // Matching is case-sensitive, so `Crypto` draws a warning.
  const std::vector<Case> cases = {
      {"crypto.sign", std::nullopt, ""},
      {"crypto.", std::nullopt, ""},
      {"pyrrhen.a.b", std::nullopt, ""},
      {std::nullopt, std::nullopt, ""},
      {"storage.put", "storage", ""},
      {"Crypto.sign", "Crypto", ""},
      {".put", "", ""},
      {"crypto", std::nullopt,
       "Validation error: Capability 'crypto' in node 'n' should be namespace.operation format"},
      {"", std::nullopt,
       "Validation error: Capability '' in node 'n' should be namespace.operation format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capability.value_or("<none>"));
    // The capture is made inside the loop, so the line counts below belong to the current case
    // alone.
    test_logs::LogCapture logs(std::string(base::log_targets::kGraphValidation));
    const std::vector<DeploymentGraphNode> nodes = {validated_node("n", {}, c.capability)};
    EXPECT_EQ(failure_of(warn_unknown_capability_namespaces(known_capability_namespaces(), nodes)),
              c.failure);
    // An unknown namespace is a warning and not a failure: `storage.put` logs one line and still
    // returns no error.
    if (c.warned_namespace) {
      EXPECT_TRUE(logs.has(spdlog::level::warn, "Unknown capability namespace in node namespace=" +
                                                    *c.warned_namespace + " node_id=n"));
      EXPECT_EQ(logs.lines().size(), 1u);
    } else {
      EXPECT_TRUE(logs.lines().empty());
    }
  }
}

TEST(StructuralChecks, NamespaceCheckWarnsForEachNodeUntilTheFirstBadFormat) {
  test_logs::LogCapture logs(std::string(base::log_targets::kGraphValidation));
  // Nodes a and c are warned about, b has no capability and is silent, and d has no dot and ends
  // the check. The warnings already logged stay, and e is not reached, which leaves two lines.
  const std::vector<DeploymentGraphNode> nodes = {
      validated_node("a", {}, "storage.put"), validated_node("b"),
      validated_node("c", {}, "queue.push"), validated_node("d", {}, "bare"),
      validated_node("e", {}, "later.never")};
  EXPECT_EQ(failure_of(warn_unknown_capability_namespaces(known_capability_namespaces(), nodes)),
            "Validation error: Capability 'bare' in node 'd' should be namespace.operation format");
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "Unknown capability namespace in node namespace=storage node_id=a"));
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "Unknown capability namespace in node namespace=queue node_id=c"));
  EXPECT_EQ(logs.lines().size(), 2u);

  // With no known namespaces every namespace is unknown; a set of the caller's own counts.
  logs.clear();
  const std::vector<DeploymentGraphNode> known = {validated_node("k", {}, "crypto.sign")};
  // The set passed in is the only source of known names, so even the built-in `crypto` draws a
  // warning against an empty one.
  EXPECT_FALSE(warn_unknown_capability_namespaces({}, known));
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "Unknown capability namespace in node namespace=crypto node_id=k"));
  logs.clear();
  const std::vector<DeploymentGraphNode> own = {validated_node("o", {}, "storage.put")};
  EXPECT_FALSE(warn_unknown_capability_namespaces({"storage"}, own));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(StructuralChecks, KnownNamespacesAreTheNineBuiltInOnes) {
  // The whole set is compared, so adding or removing a built-in namespace has to be matched here.
  // The comparator is part of the set's type and must agree for the comparison to compile.
  const std::set<std::string, std::less<>> expected = {"crypto",  "genetic", "filesystem",
                                                       "process", "network", "config",
                                                       "halvex",  "http",    "pyrrhen"};
  EXPECT_EQ(known_capability_namespaces(), expected);
}

}  // namespace
}  // namespace halvex::graph_documents
