// Deployment results, composition orchestration and the identity and load methods on a real
// `halvex neural-api`: before a gossip vantle runs a deployment result is unavailable; once a
// stand-in has announced "gossip.advertise" and "composition.validate", what it receives is
// read back from its request record.

#include "e2e/private_server.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// The requests the stand-in recorded, parsed. The record is written before the stand-in answers,
// so it is complete once the reply is in; a short bounded wait covers a reader that races the
// file system all the same.
std::vector<bj::value> await_requests(const fs::path& file, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::vector<bj::value> requests;
  while (true) {
    requests.clear();
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) requests.push_back(bj::parse(line));
    if (requests.size() >= count || std::chrono::steady_clock::now() >= until) return requests;
    std::this_thread::sleep_for(20ms);
  }
}

class OrchestrationE2e : public ::testing::Test {
 protected:
  bj::value result(std::string_view method, const bj::value& params) {
    const bj::value reply = gate_.ask(method, params);
    EXPECT_TRUE(reply.as_object().contains("result")) << method << ": " << bj::serialize(reply);
    return reply.as_object().contains("result") ? reply.at("result") : bj::value();
  }

  TempDir dir_;
  // A family's server wants the secure channel unless told otherwise; NODE_ID unset names the
  // node after the family.
  PrivateServer gate_{
      dir_.path(),
      {.family_id = "fam", .env = {{"HALVEX_ZRQN_ENFORCE", "0"}, {"NODE_ID", std::nullopt}}}};
};

TEST_F(OrchestrationE2e, IdentityAndLoad) {
  const bj::value identity = result("identity", nullptr);
  EXPECT_EQ(identity, result("identity.get", bj::object{{"ignored", 1}}));
  EXPECT_EQ(bj::serialize(identity),
            R"({"capabilities":["orchestration","composition","graph","topology","lifecycle",)"
            R"("signal"],"is_orchestrator":true,"role":"orchestrator",)"
            R"("transport":["uds","tcp","http"],"vantle":"halvex","version":"4.57.0"})");

  const bj::value load = result("system.load", nullptr);
  ASSERT_EQ(load.as_object().size(), 1u) << load;
  ASSERT_TRUE(load.at("load").is_double()) << load;
  EXPECT_LE(load.at("load").as_double(), 1.0);
}

TEST_F(OrchestrationE2e, ResultsReachTheGossipVantleOnceItIsAnnounced) {
  // The built-in bootstrap graph names a gossip provider that does not run.
  const bj::value early = result("deploy.result", bj::object{});
  EXPECT_EQ(early.at("status"), "unavailable") << early;
  EXPECT_FALSE(early.at("error").as_string().empty());
  EXPECT_EQ(gate_.ask("deploy.result", nullptr).at("error"),
            (bj::object{{"code", -32603}, {"message", "Internal error: Missing parameters"}}));
  EXPECT_EQ(
      bj::serialize(result("composition.orchestrate", bj::object{{"composition", "Tower"}})),
      R"({"available":["tower","nest","node","nucleus"],"error":"Unknown composition: Tower"})");

  fs::create_directories(dir_.path() / "vantles");
  const std::string socket = (dir_.path() / "vantles" / "mesh.sock").string();
  const fs::path record = dir_.path() / "mesh.jsonl";
  auto mesh = start_standin("grubwick", socket,
                            bj::parse(R"({"methods":{"gossip.advertise":{"echo":true},)"
                                      R"("composition.validate":{"result":{"valid":true}}}})"),
                            {"--record", record.string()});
  result("vantle.announce",
         bj::object{{"vantle", "mesh"},
                    {"socket", socket},
                    {"methods", bj::array{"gossip.advertise", "composition.validate"}}});

  const bj::value emitted = result("deploy.result", bj::object{});
  EXPECT_EQ(emitted.at("status"), "emitted") << emitted;
  auto requests = await_requests(record, 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("method"), "gossip.advertise");
  bj::object advertised = requests[0].at("params").as_object();
  EXPECT_EQ(emitted.at("result"), advertised);  // the provider's answer, unchanged
  const bj::value payload = bj::parse(advertised.at("value").as_string());
  advertised.erase("value");
  EXPECT_EQ(advertised, (bj::object{{"key", "deploy.result:fam:unknown"},
                                    {"topic", "deploy.result"},
                                    {"ttl_secs", 600}}));
  const std::string timestamp(payload.at("timestamp").as_string());
  EXPECT_TRUE(timestamp.ends_with("+00:00")) << timestamp;
  EXPECT_EQ(bj::serialize(payload),
            R"({"composition":"unknown","error":null,"gate":"fam","node_id":"fam",)"
            R"("success":true,"tiers_deployed":[],"timestamp":")" +
                timestamp + R"(","version":"4.57.0"})");

  // The tower's graph is written only now: found at start-up, it would be taken for the gate's
  // own bootstrap graph.
  std::ofstream(dir_.path() / "graphs" / "tower_atomic_bootstrap.toml")
      << "[graph]\nid = \"tower_atomic_bootstrap\"\n[[nodes]]\nid = \"a\"\n[nodes.operation]\n"
         "name = \"log.info\"\n[nodes.operation.params]\nmessage = \"tower\"\n";
  const bj::value deployed =
      result("composition.orchestrate", bj::object{{"composition", "tower"}});
  EXPECT_EQ(deployed.at("completed"), true) << deployed;
  EXPECT_EQ(deployed.at("target"), "tower");
  const bj::array& steps = deployed.at("steps").as_array();
  ASSERT_EQ(steps.size(), 1u) << deployed;
  EXPECT_EQ(steps[0].at("action"), "executed");
  EXPECT_EQ(steps[0].at("graph"), "tower_atomic_bootstrap");
  EXPECT_EQ(steps[0].at("result").at("graph_id"), "tower_atomic_bootstrap");
  EXPECT_EQ(deployed.at("gossip").at("status"), "advertised");
  EXPECT_EQ(bj::serialize(deployed.at("verify")),
            R"({"result":{"valid":true},"status":"verified"})");
  EXPECT_EQ(deployed.at("deploy_result").at("status"), "emitted");

  requests = await_requests(record, 4);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].at("method"), "gossip.advertise");
  bj::object announced = requests[1].at("params").as_object();
  const bj::value available = bj::parse(announced.at("value").as_string());
  announced.erase("value");
  EXPECT_EQ(announced, (bj::object{{"key", "composition.available:fam:tower"},
                                   {"topic", "tower"},
                                   {"ttl_secs", 300}}));
  EXPECT_EQ(available.at("tiers"), bj::array{"tower"});
  EXPECT_EQ(available.at("gate"), "fam");
  EXPECT_EQ(requests[2].at("method"), "composition.validate");
  EXPECT_EQ(bj::serialize(requests[2].at("params")),
            R"({"composition":"tower","gate":"fam","mode":"post_deploy","tiers":["tower"]})");
  const bj::value result_payload = bj::parse(requests[3].at("params").at("value").as_string());
  EXPECT_EQ(result_payload.at("tiers_deployed"), bj::array{"tower"});
  EXPECT_EQ(result_payload.at("success"), true);
  EXPECT_EQ(requests[3].at("params").at("key"), "deploy.result:fam:tower");
}

}  // namespace
}  // namespace halvex::test_support
