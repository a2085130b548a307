/*
 * Checks the graph loader from document text to a finished graph or an exact error message.
 * Documents given as text go through the fixture's load, which builds a fresh loader per call, and
 * failures are read back through error_of; the last test goes through files on disk instead. The
 * fixture prepares the environment before a test body runs, because the trusted signer keys come
 * from there and one test swaps them between loads. Captured log lines show what the returned
 * graph cannot, such as that an id was derived from the file name.
 */
#include "graph/graph_documents/loader.hpp"

#include "base/log_targets.hpp"
#include "graph/graph_documents/integrity.hpp"
#include "graph/graph_documents/test_signer.hpp"
#include "graph/graph_documents/validation.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::graph_documents {
namespace {

namespace fs = std::filesystem;
using signing_test::TestSigner;
using test_env::EnvScope;
using test_env::TempDir;
using test_logs::LogCapture;

// The second node depends on the first, so there is an edge for the dependency checks to accept.
// The text has neither a tier nor a signature, which is why LoadsACheckedGraph expects the
// unsigned log line.
constexpr std::string_view kTwoNodes = R"([graph]
id = "g"

[[graph.nodes]]
id = "sign"
name = "Sign"
capability = "crypto.sign"

[[graph.nodes]]
id = "seal"
name = "Seal"
capability = "crypto.seal"
depends_on = ["sign"]
)";

// A graph of one node with the given metadata lines under [graph.metadata].
std::string graph_with_metadata(std::string_view metadata_lines) {
  // The table gets a name but no id, so loading it also relies on the id being taken from the
  // path.
  std::string text = "[graph]\n";
  text.append("name = \"x\"\n\n[graph.metadata]\n").append(metadata_lines);
  // The leading line feed ends the last metadata line even if the caller left its line end off, so
  // the node header cannot run into it.
  text.append("\n[[graph.nodes]]\nid = \"a\"\nname = \"A\"\ncapability = \"crypto.sign\"\n");
  return text;
}

// Every load sees only the signer keys a test gives it.
class GraphLoaderTest : public ::testing::Test {
 protected:
  // The configuration directory is a path below the temporary directory that nothing here creates,
  // and the signer variable is unset, so keys set up on the developer's machine cannot make a
  // signature count. Members are initialised before this body runs, so tmp_ already has its path.
  GraphLoaderTest() : logs_(std::string(base::log_targets::kGraphLoader)) {
    env_.set("XDG_CONFIG_HOME", (tmp_.path() / "config").string());
    env_.unset("HALVEX_TRUSTED_GRAPH_SIGNERS");
  }

  // The path need not exist: it supplies the name in error messages and the fallback id. Expected
  // messages that say g.toml depend on this default.
  static GraphLoad load(std::string_view text, const fs::path& path = "g.toml",
                        bool skip_signature_check = false) {
    const GraphLoader loader{known_capability_namespaces(), skip_signature_check};
    return loader.load_file(text, path);
  }

  // A load that succeeded gives a marker text, so a comparison with an expected message fails
  // readably instead of asking a loaded graph for its error.
  static std::string error_of(const GraphLoad& load) {
    return load ? std::string("(loaded)") : load.error().message();
  }

  // Destruction runs backwards through these members: the log capture goes first, then the
  // directory, and the environment scope last.
  EnvScope env_;
  TempDir tmp_;
  LogCapture logs_;
};

TEST_F(GraphLoaderTest, LoadsACheckedGraph) {
  const auto graph = load(kTwoNodes);
  ASSERT_TRUE(graph) << error_of(graph);
  EXPECT_EQ(graph->id, "g");
  ASSERT_EQ(graph->nodes.size(), 2u);
  EXPECT_EQ(graph->nodes[1].depends_on, std::vector<std::string>{"sign"});
  // Having no signature is no error here, as no tier demands one; it leaves just this debug line.
  EXPECT_TRUE(logs_.has(spdlog::level::debug,
                        "Graph is unsigned — acceptable for current genetics tier graph_id=g"));
}

// Parsing comes first and already refuses a malformed node id; the checks on the whole graph
// follow. The duplicate case holds two faults, node b needing the absent zz and a second node a,
// and the duplicate must be the one reported although it stands later in the text.
TEST_F(GraphLoaderTest, RefusesInTheOrderOfItsSteps) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no graph table", "[[nodes]]\nid = \"a\"\n",
       "Parse error: Failed to parse g.toml as graph: missing field `graph` at line 1 column 1"},
      {"syntax", "[graph\n", "Parse error: Failed to parse g.toml as graph: "},
      {"bad node id", "[[graph.nodes]]\nid = \"a b\"\nname = \"A\"\n",
       "Parse error: Failed to parse g.toml as graph: Node ID must be alphanumeric with "
       "hyphens/underscores: a b for key `graph.nodes.0.id` at line 2 column 6"},
      {"duplicate before missing dependency",
       "[[graph.nodes]]\nid = \"a\"\nname = \"A\"\n[[graph.nodes]]\nid = \"b\"\nname = \"B\"\n"
       "depends_on = [\"zz\"]\n[[graph.nodes]]\nid = \"a\"\nname = \"A2\"\n",
       "Validation error: Duplicate node ID: a"},
      {"missing dependency", "[[graph.nodes]]\nid = \"a\"\nname = \"A\"\ndepends_on = [\"x\"]\n",
       "Validation error: Node 'a' depends on non-existent node 'x'"},
      {"cycle", "[[graph.nodes]]\nid = \"a\"\nname = \"A\"\ndepends_on = [\"a\"]\n",
       "Cyclic dependency: Dependency cycle detected involving node 'a'"},
      {"capability without a dot",
       "[[graph.nodes]]\nid = \"a\"\nname = \"A\"\ncapability = \"crypto\"\n",
       "Validation error: Capability 'crypto' in node 'a' should be namespace.operation format"},
  };
  for (const Case& c : cases) {
    const auto graph = load(c.text);
    ASSERT_FALSE(graph) << c.name;
    // Only the start is compared, because the syntax case leaves out the parser's own wording. An
    // actual message shorter than the expected one still fails, since substr then returns it
    // whole.
    EXPECT_EQ(error_of(graph).substr(0, c.message.size()), c.message) << c.name;
  }
}

TEST_F(GraphLoaderTest, IgnoresOtherRootKeys) {
  // The title line has to come before the first table header, or TOML would make it a key of that
  // table instead of the root.
  const auto graph = load(std::string("title = \"x\"\n[other]\nk = 1\n").append(kTwoNodes));
  EXPECT_TRUE(graph) << error_of(graph);
}

// The name without its extension becomes the id, with a blank turned into a hyphen: "web
// tier.toml" gives "web-tier". A capital letter, an inner dot as in "a.b", a non-ASCII letter or a
// path without a file name leaves the placeholder, and the graph still loads.
TEST_F(GraphLoaderTest, TakesAMissingIdFromTheFileName) {
  struct Case {
    fs::path path;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"/srv/graphs/web tier.toml", "web-tier"},
      {"graphs//edge.toml", "edge"},
      {"graphs/edge.toml/.", "edge"},
      {"edge", "edge"},
      {"/srv/graphs/Web.toml", "_unset"},
      {"a.b.toml", "_unset"},
      {".toml", "_unset"},
      {"graphs/..", "_unset"},
      {"/", "_unset"},
      {"", "_unset"},
      {".", "_unset"},
      {"caf\xc3\xa9.toml", "_unset"},
  };
  const std::string document = "[graph]\nname = \"x\"\n";
  for (const Case& c : cases) {
    // Several cases expect the id "edge", so a line left over from an earlier one would satisfy
    // the log check below.
    logs_.clear();
    const auto graph = load(document, c.path);
    ASSERT_TRUE(graph) << c.path << ": " << error_of(graph);
    EXPECT_EQ(graph->id, c.id) << c.path;
    // The line must appear exactly when an id was derived; falling back to the placeholder must
    // not be logged as a derivation.
    EXPECT_EQ(logs_.has(spdlog::level::debug, "Derived graph ID from filename derived_id=" + c.id),
              c.id != "_unset")
        << c.path;
  }
  // A document that writes the placeholder itself counts as having no id.
  const auto written = load("[graph]\nid = \"_unset\"\n", "/srv/graphs/web tier.toml");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->id, "web-tier");
}

// A content hash, where present, must match whatever the tier is. A signature decides only for the
// nuclear and mito_beacon cases; with no tier even an invalid one loads.
TEST_F(GraphLoaderTest, GatesOnHashAndGeneticsTier) {
  // The document with a tier line (none for "") and further metadata lines; the hash leaves
  // those lines out, so it is that of the document without them.
  const auto with = [](std::string_view tier, std::string_view lines = "") {
    std::string metadata;
    if (!tier.empty()) metadata.append("genetics_tier = \"").append(tier).append("\"\n");
    return graph_with_metadata(metadata.append(lines));
  };
  const auto hash_of = [&](std::string_view tier) {
    return compute_graph_content_hash(with(tier));
  };
  const auto hash_line = [](std::string_view hash) {
    return std::string("content_hash = \"").append(hash).append("\"\n");
  };
  const std::string zeros(64, '0');
  std::string upper_hash = hash_of("tag");
  // The cast to unsigned char keeps the argument in the range toupper accepts. The changed text
  // must be refused, as hashes are compared with regard to case.
  for (char& c : upper_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  TestSigner signer;
  env_.set("HALVEX_TRUSTED_GRAPH_SIGNERS", signer.public_hex());
  // The signature covers the content hash of the same tier's document. The hash line itself is not
  // part of these lines, so the mito_beacon case can show that a good signature by a trusted key
  // is not enough without it.
  const auto signature_lines = [&](std::string_view tier) {
    return "signature = \"" + signer.sign_hex(hash_of(tier)) + "\"\nsigned_by = \"" +
           signer.public_hex() + "\"\n";
  };

  struct Case {
    std::string name;
    std::string text;
    std::string message;  // empty: loads
  };
  const std::string mismatch = "Integrity error: content hash mismatch in g.toml: expected ";
  const std::string unsigned_nuclear =
      "Integrity error: graph requires genetics_tier Some(Nuclear) but is unsigned or has "
      "invalid signature";
  const std::vector<Case> cases = {
      {"tag, matching hash", with("tag", hash_line(hash_of("tag"))), ""},
      {"tag, wrong hash", with("tag", hash_line(zeros)),
       mismatch + zeros + ", computed " + hash_of("tag")},
      {"upper-case hash", with("tag", hash_line(upper_hash)),
       mismatch + upper_hash + ", computed " + hash_of("tag")},
      {"no tier, wrong hash", with("", hash_line(zeros)),
       mismatch + zeros + ", computed " + hash_of("")},
      {"no tier, invalid signature",
       with("", "signature = \"00\"\nsigned_by = \"" + signer.public_hex() + "\"\n"), ""},
      {"nuclear, unsigned", with("nuclear"), unsigned_nuclear},
      {"nuclear, hash but no signature", with("nuclear", hash_line(hash_of("nuclear"))),
       unsigned_nuclear},
      {"mito_beacon, signature without hash", with("mito_beacon", signature_lines("mito_beacon")),
       "Integrity error: graph requires genetics_tier Some(MitoBeacon) but is unsigned or has "
       "invalid signature"},
      {"nuclear, signed by a trusted key",
       with("nuclear", hash_line(hash_of("nuclear")) + signature_lines("nuclear")), ""},
  };
  for (const Case& c : cases) {
    const auto graph = load(c.text);
    // A loaded graph is mapped to the empty string, the same value that marks success in the
    // table, so one comparison serves both outcomes.
    EXPECT_EQ(graph ? std::string() : error_of(graph), c.message) << c.name;
  }

  // The same signature by a key nobody trusts.
  const std::string signed_nuclear =
      with("nuclear", hash_line(hash_of("nuclear")) + signature_lines("nuclear"));
  // The temporary signer has a key of its own, so the document accepted a moment ago is now
  // refused just like an unsigned one.
  env_.set("HALVEX_TRUSTED_GRAPH_SIGNERS", TestSigner().public_hex());
  EXPECT_EQ(error_of(load(signed_nuclear)), unsigned_nuclear);
  // Skipping the check lets everything through, a wrong hash included.
  EXPECT_TRUE(load(with("nuclear", hash_line(zeros)), "g.toml", true));
}

TEST_F(GraphLoaderTest, LoadsFromAPath) {
  const fs::path path = tmp_.path() / "edge tier.toml";
  // The temporary stream closes at the end of the statement, which puts the text on disk before
  // the load reads it.
  std::ofstream(path) << "[graph]\nname = \"x\"\n";
  const auto graph = load_graph_from_path(path);
  ASSERT_TRUE(graph) << error_of(graph);
  EXPECT_EQ(graph->id, "edge-tier");

  const fs::path missing = tmp_.path() / "missing.toml";
  EXPECT_EQ(error_of(load_graph_from_path(missing)),
            "Failed to read " + missing.string() + ": No such file or directory");

  const fs::path binary = tmp_.path() / "binary.toml";
  // The byte 0xff cannot occur in UTF-8, so this file is refused while being read, before any TOML
  // parsing.
  std::ofstream(binary) << "[graph]\nname = \"\xff\"\n";
  EXPECT_EQ(error_of(load_graph_from_path(binary)),
            "Failed to read " + binary.string() + ": stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace halvex::graph_documents
