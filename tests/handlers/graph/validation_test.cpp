/*
 * Checks graph verification and shadow deployment through their handlers, then calls the document
 * reader and the vellix composition check directly. The fixture writes graph files into a
 * temporary directory and runs the handlers on one shared loop. A faulty document still gets a
 * successful reply that carries the verdict, while errors are kept for requests that cannot be
 * served, such as missing parameters or a graph that is not found.
 */
#include "handlers/graph/validation.hpp"

#include "graph/graph_documents/integrity.hpp"
#include "handlers/graph/graph_helpers.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvex::graph_handlers {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// A graph document of tier `tier` (none when empty) whose stored hash is `hash`: "right" stores
// the document's own hash, "wrong" another, "" none.
std::string tiered_document(std::string_view tier, std::string_view hash) {
  std::string text = "[graph]\nid = \"v\"\n[graph.metadata]\n";
  if (!tier.empty()) text += fmt::format("genetics_tier = \"{}\"\n", tier);
  // The hash is taken before the content_hash line is added, and VerifyJudgesHashSignatureAndTier
  // expects the same value from the finished document, so that line must not count towards the
  // hash.
  if (hash == "right") {
    text +=
        fmt::format("content_hash = \"{}\"\n", graph_documents::compute_graph_content_hash(text));
  } else if (hash == "wrong") {
    text += "content_hash = \"" + std::string(64, '0') + "\"\n";
  }
  return text;
}

class GraphValidation : public ::testing::Test {
 protected:
  // dir_ is declared before handler_ and so is already constructed when this initializer uses its
  // path; swapping the two members would break that. The directory is created here because write()
  // does not make it.
  GraphValidation() : handler_(resolve_runtime_graphs_dir(dir_.path() / "graphs", "f1")) {
    fs::create_directories(handler_.graphs_dir);
  }

  fs::path write(const std::string& name, const std::string& text) {
    const fs::path file = handler_.graphs_dir / name;
    std::ofstream(file) << text;
    return file;
  }
  // One loop for the whole test: the handlers read files on a pool that hands its answers back
  // to this loop, which must still be there when it does.
  base::Result<bj::value> verify(bj::value params) {
    // run() on a stopped io_context returns at once, and the tests use these helpers several times
    // on the same loop, so it is restarted before each request.
    io_.restart();
    return test_support::run(io_, handle_graph_verify(handler_, std::move(params)));
  }
  base::Result<bj::value> shadow(bj::value params) {
    io_.restart();
    return test_support::run(io_, handle_composition_deploy_shadow(handler_, std::move(params)));
  }
  static std::string shown(const base::Result<bj::value>& result) {
    return result ? bj::serialize(*result) : "error: " + result.error().message();
  }

  boost::asio::io_context io_;
  test_support::TempDir dir_;
  GraphHandler handler_;
};

TEST_F(GraphValidation, VerifyJudgesHashSignatureAndTier) {
  struct Case {
    std::string_view tier, hash;
    std::string_view expected;  // hash_match, signature_valid, genetics_tier, acceptable
  };
  // A stored hash that does not match is unacceptable for both tiers tried, while a missing one
  // leaves hash_match null and the document acceptable. The documents state no signature, so
  // signature_valid is null; "mito_beacon" and "nuclear" are then unacceptable even with the right
  // hash, where "tag" passes. Tier words are answered in another spelling, "mito_beacon" as
  // "MitoBeacon".
  const Case cases[] = {
      {"mito_beacon", "right", R"(true null "MitoBeacon" false)"},
      {"nuclear", "right", R"(true null "Nuclear" false)"},
      {"tag", "right", R"(true null "Tag" true)"},
      {"tag", "wrong", R"(false null "Tag" false)"},
      {"none", "wrong", R"(false null "None" false)"},
      {"tag", "", R"(null null "Tag" true)"},
      {"", "", "null null null true"},
  };
  for (const Case& c : cases) {
    const std::string text = tiered_document(c.tier, c.hash);
    const fs::path file = write("v.toml", text);
    const auto reply = verify(bj::object{{"path", file.string()}});
    ASSERT_TRUE(reply) << shown(reply);
    const bj::object& got = reply->as_object();
    const std::string summary =
        fmt::format("{} {} {} {}", bj::serialize(got.at("hash_match")),
                    bj::serialize(got.at("signature_valid")),
                    bj::serialize(got.at("genetics_tier")), bj::serialize(got.at("acceptable")));
    EXPECT_EQ(summary, c.expected) << text;
    EXPECT_EQ(got.at("content_hash"), bj::value(graph_documents::compute_graph_content_hash(text)));
    EXPECT_EQ(got.at("path"), bj::value(file.string()));
    EXPECT_EQ(got.size(), 7u);
  }
  // A document that is no graph definition states nothing and is acceptable.
  const auto broken = verify(bj::object{{"path", write("b.toml", "[graph\n").string()}});
  ASSERT_TRUE(broken) << shown(broken);
  EXPECT_EQ(broken->at("genetics_tier"), bj::value(nullptr));
  EXPECT_EQ(broken->at("acceptable"), bj::value(true));
}

TEST_F(GraphValidation, VerifyFindsItsDocumentOrRefuses) {
  // The hash stored here does not match, yet the case that finds this file by id still gets an
  // answer: a mismatch is reported, not refused.
  write("by_id.toml", tiered_document("tag", "wrong"));
  const fs::path by_path = write("p.toml", tiered_document("tag", ""));
  fs::create_directories(dir_.path() / "dir");
  const fs::path fifo = dir_.path() / "fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here; the
  // case expects a read failure instead of a hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir_.path() / "big.toml";
  std::ofstream(big) << "[graph]\n";
  // The size limit lies between the two files: 16 << 20 is 16777216 bytes, which is accepted, and
  // one byte more is refused. The stream above is a temporary, closed at the end of its statement,
  // so its text is written before the resize.
  fs::resize_file(big, (std::uintmax_t{16} << 20) + 1);
  const fs::path exact = dir_.path() / "exact.toml";
  std::ofstream(exact) << "[graph]\n";
  fs::resize_file(exact, std::uintmax_t{16} << 20);  // NUL bytes are valid UTF-8

  struct Case {
    bj::value params;
    std::string expected;  // the path answered, or "error: ..."
  };
  // A "path" wins over an "id", but only if it is a string: with path 5 the id is used. Null
  // parameters get their own message, while an array or a numeric id counts as neither key given.
  // An id containing "../" is answered as not found. A missing file, a directory, the FIFO and the
  // oversized file share one message.
  const Case cases[] = {
      {bj::object{{"path", by_path.string()}, {"id", "by_id"}}, by_path.string()},
      {bj::object{{"path", 5}, {"id", "by_id"}}, (handler_.graphs_dir / "by_id.toml").string()},
      {bj::object{{"path", exact.string()}}, exact.string()},
      {nullptr, "error: Missing parameters"},
      {bj::array{"x"}, "error: graph.verify requires 'path' or 'id' parameter"},
      {bj::object{{"id", 5}}, "error: graph.verify requires 'path' or 'id' parameter"},
      {bj::object{{"id", "missing"}}, "error: Graph not found: missing"},
      {bj::object{{"id", "../graphs/by_id"}}, "error: Graph not found: ../graphs/by_id"},
      {bj::object{{"path", (dir_.path() / "none.toml").string()}}, "error: Failed to read graph"},
      {bj::object{{"path", (dir_.path() / "dir").string()}}, "error: Failed to read graph"},
      {bj::object{{"path", fifo.string()}}, "error: Failed to read graph"},
      {bj::object{{"path", big.string()}}, "error: Failed to read graph"},
  };
  for (const Case& c : cases) {
    const auto reply = verify(c.params);
    EXPECT_EQ(reply ? std::string(reply->at("path").as_string()) : shown(reply), c.expected)
        << bj::serialize(c.params);
  }
}

// An error makes the graph invalid, a warning does not: "nodot" without a provider brings two
// warnings and valid stays true. Phases group node ids by dependency, so b depending on a gives
// [["a"],["b"]], independent nodes share one group, and a cycle leaves none.
TEST_F(GraphValidation, ShadowReportsWhatADeploymentWouldMeet) {
  struct Case {
    std::string_view name;
    std::string document;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::string_view phases;
  };
  const std::string gate_hint = ". Add them to [graph.env] (e.g. gate_name = \"tcp://host:port\")";
  // Gates named "auto" and "local" are not remote, and a repeated gate counts once, so "far" on
  // two nodes gives 1. An entry in [graph.env] resolves a gate but it remains remote: near and
  // gone count as 2, and only gone is an error. In the vellix case relay.send gives node b one
  // permitted domain, which is enough; node a has storage alone and fails.
  const Case cases[] = {
      {"cycle",
       "[graph]\nid = \"c\"\n[[graph.nodes]]\nid = \"a\"\nname = \"a\"\ndepends_on = [\"b\"]\n"
       "[[graph.nodes]]\nid = \"b\"\nname = \"b\"\ndepends_on = [\"a\"]\n",
       {"Structural: Dependency cycle detected involving node 'a'",
        "Dependency: Graph contains cycles or unreachable nodes"},
       {},
       "[]"},
      {"far",
       "[graph]\nid = \"f\"\n[[nodes]]\nid = \"a\"\ngate = \"far\"\n[[nodes]]\nid = \"b\"\n"
       "gate = \"auto\"\n[[nodes]]\nid = \"c\"\ngate = \"local\"\n[[nodes]]\nid = \"d\"\n"
       "gate = \"far\"\n",
       {"Unresolved gate(s): far" + gate_hint},
       {"Cross-gate deploy: 1 remote gate(s) targeted (far)"},
       R"([["a","b","c","d"]])"},
      {"reachable gate",
       "[graph]\nid = \"r\"\n[graph.env]\nnear = \"tcp://127.0.0.1:9\"\n[[nodes]]\nid = \"a\"\n"
       "gate = \"near\"\n[[nodes]]\nid = \"b\"\ngate = \"gone\"\n",
       {"Unresolved gate(s): gone" + gate_hint},
       {"Cross-gate deploy: 2 remote gate(s) targeted (near, gone)"},
       R"([["a","b"]])"},
      {"capability format",
       "[graph]\nid = \"k\"\n[[graph.nodes]]\nid = \"a\"\nname = \"a\"\ncapability = \"nodot\"\n"
       "[[graph.nodes]]\nid = \"b\"\nname = \"b\"\ndepends_on = [\"a\"]\n",
       {},
       {"Capability format: Capability 'nodot' in node 'a' should be namespace.operation format",
        "Node 'a' capability 'nodot' has no registered provider"},
       R"([["a"],["b"]])"},
      {"vellix",
       "[graph]\nid = \"x\"\n[graph.metadata]\ncomposition_model = \"vellix\"\n[[nodes]]\n"
       "id = \"a\"\ncapabilities = [\"storage.put\"]\n[[nodes]]\nid = \"b\"\n"
       "capabilities = [\"relay.send\", \"storage.put\"]\n",
       {"Vellix: Vellix composition validation failed:\n  - node 'a' has domains [\"storage\"] — "
        "not permitted on vellix boundary"},
       {"Node 'a' capability 'storage.put' has no registered provider",
        "Node 'b' capability 'relay.send' has no registered provider"},
       R"([["a","b"]])"},
  };
  for (const Case& c : cases) {
    // Only the first letter of the name is used: "reachable gate" is written to r.toml and
    // requested as "r", the id its document states.
    write(std::string(c.name.substr(0, 1)) + ".toml", c.document);
    const auto reply = shadow(bj::object{{"graph_id", c.name.substr(0, 1)}});
    ASSERT_TRUE(reply) << c.name << ": " << shown(reply);
    const bj::object& got = reply->as_object();
    bj::array errors(c.errors.begin(), c.errors.end());
    bj::array warnings(c.warnings.begin(), c.warnings.end());
    EXPECT_EQ(got.at("validation_errors"), errors) << c.name;
    EXPECT_EQ(got.at("warnings"), warnings) << c.name;
    EXPECT_EQ(got.at("valid"), bj::value(c.errors.empty())) << c.name;
    EXPECT_EQ(got.at("phases"), bj::parse(c.phases)) << c.name;
    EXPECT_EQ(got.at("phase_count"), bj::value(got.at("phases").as_array().size())) << c.name;
    EXPECT_EQ(got.size(), 12u) << c.name;
  }
}

TEST_F(GraphValidation, ShadowDescribesTheGraphItRehearses) {
  write(
      "d.toml",
      "[graph]\nid = \"d\"\nversion = \"2\"\ncoordination = \"parallel\"\n[graph.metadata]\n"
      "genetics_tier = \"tag\"\n[[nodes]]\nid = \"a\"\ncapabilities = [\"crypto.sign\"]\n"
      "[[nodes]]\nid = \"b\"\n[nodes.vantle]\nby_capability = \"crypto\"\n[[nodes]]\nid = \"c\"\n");
  const auto reply = shadow(bj::object{{"graph_id", "d"}});
  ASSERT_TRUE(reply) << shown(reply);
  const bj::object& got = reply->as_object();
  EXPECT_EQ(got.at("graph_id"), bj::value("d"));
  EXPECT_EQ(got.at("version"), bj::value("2"));
  EXPECT_EQ(got.at("coordination"), bj::value("parallel"));
  EXPECT_EQ(got.at("composition_model"), bj::value(nullptr));
  EXPECT_EQ(got.at("node_count"), bj::value(3));
  // Node c has neither capabilities nor a selector and gets no entry, so three nodes give two.
  // Node a has no provider since none is registered; node b shows its selector as text instead of
  // the provider members.
  EXPECT_EQ(got.at("capability_resolution"), bj::parse(R"j([
      {"capabilities":["crypto.sign"],"node":"a","resolvable":false,"resolved_provider":null},
      {"capabilities":[],"node":"b",
       "vantle":"Some(VantleSelector { by_capability: Some(\"crypto\"), by_name: None })"}])j"));
  EXPECT_EQ(got.at("integrity").at("genetics_tier"), bj::value("Tag"));
  EXPECT_EQ(got.at("integrity").at("hash_match"), bj::value(nullptr));
  EXPECT_EQ(got.at("integrity").at("acceptable"), bj::value(true));

  // The header is left unclosed. Such a document still gets a reply, with valid false and four
  // members instead of twelve, and graph_id can only come from the request because the text does
  // not parse.
  write("n.toml", "[graph\n");
  const auto broken = shadow(bj::object{{"graph_id", "n"}});
  ASSERT_TRUE(broken) << shown(broken);
  EXPECT_EQ(broken->at("valid"), bj::value(false));
  EXPECT_EQ(broken->at("graph_id"), bj::value("n"));
  EXPECT_EQ(broken->at("warnings"), bj::array());
  EXPECT_TRUE(broken->at("validation_errors").at(0).as_string().starts_with("Parse error: "));
  EXPECT_EQ(broken->as_object().size(), 4u);

  const std::string not_found =
      fmt::format("error: Graph 'zz' not found in nucleus ({}) or runtime ({})",
                  handler_.graphs_dir.string(), handler_.runtime_graphs_dir.string());
  EXPECT_EQ(shown(shadow(bj::object{{"graph_id", "zz"}})), not_found);
  EXPECT_EQ(shown(shadow(nullptr)), "error: Missing parameters");
  EXPECT_EQ(shown(shadow(bj::object{{"graph_id", 1}})), "error: Missing graph_id");
}

TEST(GraphDocumentReading, DeploymentFormWinsAndNeuralGraphsConvert) {
  struct Case {
    std::string document;
    std::string expected;  // id coordination node-ids, or "error: ..."
  };
  // When a neural graph is converted, "ok-1_x" stays as the id, while "Upper", "D" and "d.t", with
  // a capital or a dot, become "_unset". The coordination word is read without regard to case but
  // needs its underscore: "CONDITIONAL_DAG" gives ConditionalDag, "conditionaldag" falls back to
  // Sequential.
  const Case cases[] = {
      // The deployment form is taken even when a neural node array sits beside it.
      {"[graph]\nid = \"g\"\n[[graph.nodes]]\nid = \"a\"\nname = \"a\"\n[[nodes]]\nid = \"z\"\n",
       "g Sequential a"},
      {"[graph]\nid = \"Upper\"\ncoordination = \"Pipeline\"\n[[nodes]]\nid = \"a\"\n"
       "[[nodes]]\nid = \"b\"\n",
       "_unset Pipeline a,b"},
      // A coordination word the deployment form does not know leaves the neural reading.
      {"[graph]\nid = \"ok-1_x\"\ncoordination = \"sequential-ish\"\n[[nodes]]\nid = \"a\"\n",
       "ok-1_x Sequential a"},
      {"[graph]\nid = \"D\"\ncoordination = \"conditionaldag\"\n[[nodes]]\nid = \"a\"\n",
       "_unset Sequential a"},
      {"[graph]\nid = \"d.t\"\ncoordination = \"CONDITIONAL_DAG\"\n[[nodes]]\nid = \"a\"\n",
       "_unset ConditionalDag a"},
      {"not toml at all [",
       "error: Failed to parse graph 'name' as either DeploymentGraph or neural Graph"},
  };
  for (const Case& c : cases) {
    const auto graph = parse_deployment_graph(c.document, "name");
    std::string got;
    if (!graph) {
      got = "error: " + graph.error().message();
    } else {
      std::string ids;
      // The joined ids show which node array was read: the first case yields "a" and not "z".
      for (const auto& node : graph->nodes) ids += (ids.empty() ? "" : ",") + node.id;
      got = fmt::format("{} {} {}", graph->id, graph_documents::display_name(graph->coordination),
                        ids);
    }
    EXPECT_EQ(got, c.expected) << c.document;
  }
}

TEST(GraphDocumentReading, VellixBoundaryNeedsOnePermittedDomainPerNode) {
  using neural_graph::GraphNode;
  using neural_graph::VantleSelector;
  const auto node = [](std::string id, std::vector<std::string> capabilities,
                       std::optional<std::string> selector = std::nullopt) {
    GraphNode made;
    made.id = std::move(id);
    made.capabilities = std::move(capabilities);
    if (selector) made.vantle = VantleSelector{selector, std::nullopt};
    return made;
  };
  const std::string head = "Vellix composition validation failed:";
  struct Case {
    std::vector<GraphNode> nodes;
    std::string expected;  // "" for a pass
  };
  // One permitted domain is enough, so storage.put beside relay.send passes, and so does a node
  // with no domains. A capability is cut at the dot, while a selector is taken whole:
  // "crypto.sign" passes as a capability and fails as a selector. Matching is case-sensitive, as
  // "Crypto" fails. Failing nodes are gathered into one message in node order, with quotes in a
  // domain escaped, and the passing node c is left out.
  const Case cases[] = {
      {{}, ""},
      {{node("a", {"crypto.sign"})}, ""},
      {{node("a", {"storage.put", "relay.send"})}, ""},
      {{node("a", {})}, ""},
      {{node("a", {}, "crypto.sign")},
       head + "\n  - node 'a' has domains [\"crypto.sign\"] — not permitted on vellix boundary"},
      {{node("a", {"Crypto.sign"}), node("b", {"x\"y"}), node("c", {"relay.send"})},
       head + "\n  - node 'a' has domains [\"Crypto\"] — not permitted on vellix boundary" +
           "\n  - node 'b' has domains [\"x\\\"y\"] — not permitted on vellix boundary"},
  };
  for (const Case& c : cases) {
    const auto checked = validate_vellix_composition(c.nodes);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.expected);
  }
}

}  // namespace
}  // namespace halvex::graph_handlers
