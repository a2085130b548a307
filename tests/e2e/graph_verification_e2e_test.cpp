// Graphs checked without running them through a real `halvex neural-api`: "graph.verify" reports
// a document's hash, signature and tier, and "composition.deploy.shadow" rehearses a deployment
// and answers what it would meet.

#include "e2e/private_server.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// One server, started once the three graph files are in place, answers both halves: the hash check
// on m.toml first, then the rehearsals of cycle and far, each of which is refused for a different
// reason.
TEST(GraphVerificationE2e, VerifiesDocumentsAndRehearsesDeployments) {
  TempDir dir;
  const fs::path graphs = dir.path() / "graphs";
  fs::create_directories(dir.path() / "run");
  fs::create_directories(graphs);
  // The text ends inside [graph.metadata], so a line appended to it becomes another key of that
  // table; the hash is added that way below.
  const std::string beacon =
      "[graph]\nid = \"m\"\n[graph.metadata]\ngenetics_tier = \"mito_beacon\"\n";
  // The unnamed stream closes at the end of its statement, so the file is complete on disk before
  // the server reads it.
  std::ofstream(graphs / "m.toml") << beacon;
  std::ofstream(graphs / "cycle.toml")
      << "[graph]\nid = \"cycle\"\n[[graph.nodes]]\nid = \"a\"\nname = \"a\"\ndepends_on = "
         "[\"b\"]\n"
         "[[graph.nodes]]\nid = \"b\"\nname = \"b\"\ndepends_on = [\"a\"]\n";
  std::ofstream(graphs / "far.toml")
      << "[graph]\nid = \"far\"\n[[nodes]]\nid = \"a\"\ngate = \"far\"\n";

  const PrivateServer gate(dir.path());
  const auto ask = [&](std::string_view method, const bj::value& params) {
    return gate.ask(method, params);
  };

  // The first call reports the hash; the document then carries it, still unsigned.
  const bj::value first = ask("graph.verify", bj::object{{"id", "m"}});
  // With no content_hash in the document there is nothing to compare with, so the answer is null
  // and not false.
  EXPECT_EQ(first.at("result").at("hash_match"), nullptr);
  const std::string hash(first.at("result").at("content_hash").as_string());
  // The hash expected afterwards is the one reported before this line was added, so the
  // content_hash entry must not count towards the hash itself.
  std::ofstream(graphs / "m.toml") << beacon << "content_hash = \"" << hash << "\"\n";
  const bj::value second = ask("graph.verify", bj::object{{"path", (graphs / "m.toml").string()}});
  // The whole object is compared, so an added or missing field fails too. A matching hash alone
  // does not make the graph acceptable: the missing signature shows as null.
  EXPECT_EQ(second.at("result"), (bj::object{{"acceptable", false},
                                             {"content_hash", hash},
                                             {"genetics_tier", "MitoBeacon"},
                                             {"hash_match", true},
                                             {"path", (graphs / "m.toml").string()},
                                             {"signature_valid", nullptr},
                                             {"signer", nullptr}}));
  // A directory exists but cannot be read as a document, which gives an error and not a result.
  EXPECT_EQ(ask("graph.verify", bj::object{{"path", graphs.string()}}).at("error").at("message"),
            "Internal error: Failed to read graph");

  // Unlike the unreadable graph above, a graph that fails validation still gets a result, with its
  // faults listed inside.
  const bj::value cycle = ask("composition.deploy.shadow", bj::object{{"graph_id", "cycle"}});
  EXPECT_EQ(cycle.at("result").at("validation_errors"),
            (bj::array{"Structural: Dependency cycle detected involving node 'a'",
                       "Dependency: Graph contains cycles or unreachable nodes"}));
  EXPECT_EQ(cycle.at("result").at("phases"), bj::array());
  EXPECT_EQ(cycle.at("result").at("valid"), false);

  const bj::value far = ask("composition.deploy.shadow", bj::object{{"graph_id", "far"}});
  EXPECT_EQ(far.at("result").at("validation_errors"),
            (bj::array{"Unresolved gate(s): far. Add them to [graph.env] (e.g. gate_name = "
                       "\"tcp://host:port\")"}));
  EXPECT_EQ(far.at("result").at("valid"), false);
}

}  // namespace
}  // namespace halvex::test_support
