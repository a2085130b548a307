// Starting a composition, its boot order and the composition status of a real
// `halvex neural-api` that manages no vantles.

#include "e2e/private_server.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

TEST(CompositionStartE2e, StartsTheTowerAndReportsTheComposition) {
  TempDir dir;
  const fs::path graphs = dir.path() / "graphs";
  // Removes a manifest path that the caller's environment may hold, so that it cannot affect the
  // answers expected below.
  PrivateServer server(dir.path(), {.env = {{"HALVEX_ECOSYSTEM_MANIFEST_PATH", std::nullopt}}});
  const auto ask = [&](std::string_view method, const bj::value& params) {
    return server.ask(method, params);
  };

  // Without "execute" the call only reports: the tower is "ready" although its graph file does not
  // exist yet, and the message names the graph to deploy.
  EXPECT_EQ(
      bj::serialize(ask("composition.start", bj::object{{"composition", "tower"}}).at("result")),
      R"({"boot_order":["ferrox","lyrion","dravik"],"composition":"tower",)"
      R"("graph":"tower_atomic_bootstrap",)"
      R"("message":"Composition tower ready — deploy graph 'tower_atomic_bootstrap'",)"
      R"("ready":true})");
  const bj::value nucleus =
      ask("composition.start", bj::object{{"composition", "nucleus"}}).at("result");
  EXPECT_EQ(nucleus.at("ready"), false);
  // Each blocker reads subsystem=state, and array equality makes their order count: tower, nest,
  // node.
  EXPECT_EQ(nucleus.at("blocked_by"),
            bj::parse(R"(["tower=unavailable","nest=unavailable","node=unavailable"])"));
  // The outer parentheses are needed because the macro would otherwise split its arguments at the
  // commas inside the braces.
  EXPECT_EQ(ask("composition.start", nullptr).at("error"),
            (bj::object{{"code", -32603}, {"message", "Internal error: Missing parameters"}}));

  // With "execute" the answer is the graph run's. The graph is written only now: found at
  // start-up, it would be taken for the gate's own bootstrap graph.
  std::ofstream(graphs / "tower_atomic_bootstrap.toml")
      << "[graph]\nid = \"tower_atomic_bootstrap\"\n[[nodes]]\nid = \"a\"\n[nodes.operation]\n"
         "name = \"log.info\"\n[nodes.operation.params]\nmessage = \"tower\"\n";
  // The unnamed stream above closes at the end of its own statement, so the graph is fully written
  // before this request. The response is kept in a variable because `run` refers into it.
  const bj::value executed =
      ask("composition.start", bj::object{{"composition", "tower"}, {"execute", true}});
  const bj::object& run = executed.at("result").as_object();
  // Only the prefix is checked, as the rest of the id belongs to this one run.
  EXPECT_TRUE(run.at("execution_id").as_string().starts_with("tower_atomic_bootstrap-"))
      << bj::serialize(run);
  EXPECT_EQ(run.at("graph_id"), "tower_atomic_bootstrap");
  EXPECT_TRUE(run.contains("started_at")) << bj::serialize(run);

  // With no composition named, the answer is for the nucleus: the three tower vantles come first,
  // in the order seen above, followed by nine more.
  EXPECT_EQ(bj::serialize(ask("composition.boot_order", bj::object{}).at("result")),
            R"({"boot_order":["ferrox","lyrion","dravik","grubwick","ombrel","kestrum",)"
            R"("corlath","zelphin","turvex","quenmar","vimble","wistrel"],)"
            R"("composition":"nucleus","source":"static_bootstrap","strategy":"sequential"})");

  const bj::value answered = ask("composition.status", nullptr);
  const bj::object& status = answered.at("result").as_object();
  // Still zero after the graph run, whose single node only logs a message and registers no vantle.
  EXPECT_EQ(status.at("total_vantles"), 0);
  EXPECT_EQ(status.at("active_users"), 0);
  EXPECT_EQ(status.at("vantle_health"), bj::array{});
  EXPECT_EQ(bj::serialize(status.at("pipelines")),
            R"({"compute":{"dispatch":false,"gpu":false,"ready":false,"shader":false},)"
            R"("content":{"attribution":false,"dag":false,"ledger":false,"ready":false,)"
            R"("storage":false}})");
  const bj::object& pressure = status.at("resource_pressure").as_object();
  // A size of 3 together with the three lookups below proves that there are no other keys.
  EXPECT_EQ(pressure.size(), 3u) << bj::serialize(pressure);
  for (const std::string_view key : {"cpu", "memory", "disk"}) {
    ASSERT_TRUE(pressure.contains(key)) << key;
    // to_number also accepts a value stored as an integer, such as a plain 0, where as_double
    // would throw.
    const double fraction = pressure.at(key).to_number<double>();
    EXPECT_GE(fraction, 0.0) << key;
    EXPECT_LE(fraction, 1.0) << key;
  }
}

}  // namespace
}  // namespace halvex::test_support
