// The niche and Nest methods of a real `halvex neural-api`: the catalog, a deployment that runs
// like "graph.execute" and whose record ends with the run, and the Nest reports of a server that
// manages no vantles.

#include "e2e/private_server.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// Whole seconds since the Unix epoch, with the fraction dropped, so that a reading can be compared
// with the second that ends a deployment record's id.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(NicheNestE2e, CatalogDeploymentAndNestReports) {
  TempDir dir;
  const fs::path graphs = dir.path() / "graphs";
  fs::create_directories(dir.path() / "run");
  fs::create_directories(graphs);
  // The temporary stream is closed at the end of this statement, so the graph is complete on disk
  // before the server starts. The checks on the deployment rely on its id and its single node "a".
  std::ofstream(graphs / "wendrake_commit.toml")
      << "[graph]\nid = \"wendrake_commit\"\n[[nodes]]\nid = \"a\"\n[nodes.operation]\n"
         "name = \"log.info\"\n[nodes.operation.params]\nmessage = \"commit\"\n";

  const PrivateServer gate(dir.path());
  // Hands back the whole reply, so each check picks "result" or "error" itself; at() throws when
  // that member is missing, which fails the test.
  const auto ask = [&](std::string_view method, const bj::value& params) {
    return gate.ask(method, params);
  };

  const bj::value listing = ask("niche.list", nullptr).at("result");
  // Fatal on a mismatch, because front() and back() below need a non-empty array.
  ASSERT_EQ(listing.as_array().size(), 23u);
  EXPECT_EQ(listing.as_array().front().at("id"), "nucleus");
  EXPECT_EQ(listing.as_array().back().at("id"), "trisko");
  EXPECT_EQ(ask("neural_api.list_niche_templates", bj::object{}).at("result"), listing);

  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(ask("niche.deploy", bj::object{{"template_id", "nope"}}).at("error"),
            (bj::object{{"code", -32603}, {"message", "Internal error: Unknown template: nope"}}));

  // The clock is read on both sides of the call, so the second in which the server handled it lies
  // between the two readings, ends included.
  const auto before = unix_now();
  const bj::value deployed = ask("niche.deploy", bj::object{{"template_id", "wendrake"}});
  const auto after = unix_now();
  const bj::object& result = deployed.at("result").as_object();
  EXPECT_TRUE(result.at("execution_id").as_string().starts_with("wendrake_commit-"));
  EXPECT_EQ(result.at("graph_id"), "wendrake_commit");
  EXPECT_TRUE(result.at("started_at").as_string().ends_with("+00:00"));
  // With exactly these three members, the reply does not give the record's id, which has to be
  // searched for below.
  EXPECT_EQ(result.size(), 3u);

  // The deployment's own record ends with the run it started.
  std::optional<std::string> record;
  // Readings of 1000 and 1002 give the candidates niche-wendrake-1000, -1001 and -1002; a reply
  // without "result" moves on to the next, and the first hit ends the search.
  for (auto second = before; second <= after && !record; ++second) {
    const std::string id = "niche-wendrake-" + std::to_string(second);
    if (ask("graph.status", bj::object{{"execution_id", id}}).as_object().contains("result")) {
      record = id;
    }
  }
  ASSERT_TRUE(record);
  const bj::value status = gate.await_run_end(*record);
  EXPECT_EQ(status.at("state"), "completed") << bj::serialize(status);
  EXPECT_EQ(status.at("completed_nodes"), (bj::array{"a"}));
  EXPECT_EQ(status.at("total_phases"), 1);

  const bj::value health = ask("nest.health", nullptr).at("result");
  EXPECT_EQ(ask("composition.nest_health", nullptr).at("result"), health);
  EXPECT_EQ(health.at("healthy"), false);
  EXPECT_EQ(health.at("domains_total"), 6);
  // Without this count the loop below would also pass on an empty object.
  EXPECT_EQ(health.at("domains").as_object().size(), 6u);
  for (const auto& [domain, entry] : health.at("domains").as_object()) {
    EXPECT_EQ(entry.at("status"), "unavailable") << domain;
  }

  const bj::value capabilities = ask("nest.capabilities", nullptr).at("result");
  // The loop checks matching rows only, so the flag is what makes a missing crypto.encrypt row
  // fail.
  bool found = false;
  for (const auto& row : capabilities.at("domains").at("security").as_array()) {
    if (row.at("semantic") != "crypto.encrypt") continue;
    found = true;
    EXPECT_EQ(row.at("provider"), "ferrox");
    EXPECT_EQ(row.at("method"), "crypto.chacha20_poly1305_encrypt");
  }
  EXPECT_TRUE(found) << bj::serialize(capabilities);
}

}  // namespace
}  // namespace halvex::test_support
