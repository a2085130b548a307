#include "handlers/lifecycle/composition_reload.hpp"

#include "host/own_sockets.hpp"
#include "support/io_run.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvex::lifecycle_handlers {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using lifecycle_manager::LifecycleState;

class CompositionReload : public ::testing::Test {
 protected:
  CompositionReload() { handlers_.lifecycle = lifecycle_manager::LifecycleManager::make("f1"); }

  // Each call gets a fresh context, so nothing pending from one reload can run during the next.
  // State carries over only through the handlers.
  base::Result<bj::value> reload(const bj::value& params) {
    boost::asio::io_context io;
    return test_support::run(io, handle_composition_reload(handlers_, params));
  }

  LifecycleHandlers handlers_;
  test_support::TempDir dir_;
};

// Bad parameters are errors, but an unknown name is a successful answer with "reloaded" false.
// Callers must read that member and not rely on the absence of an error.
TEST_F(CompositionReload, RefusesOrAnswersUnknownNamesWithoutChangingAnything) {
  handlers_.lifecycle.register_vantle("ferrox", "/nonexistent/ferrox.sock", std::nullopt,
                                      std::nullopt);
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"null", "Missing parameters"},
      {"[]", "Missing 'name' parameter"},
      {R"({"name":5})", "Missing 'name' parameter"},
      {R"({"socket_path":"/s"})", "Missing 'name' parameter"},
  };
  for (const auto& [params, message] : refusals) {
    const auto answer = reload(bj::parse(params));
    ASSERT_FALSE(answer) << params;
    EXPECT_EQ(answer.error().message(), message) << params;
  }
  for (const std::string name : {"x", "Ferrox", ""}) {
    const auto answer = reload(bj::object{{"name", name}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(bj::serialize(*answer), R"({"error":"Vantle ')" + name +
                                          R"(' is not registered in the composition",)"
                                          R"("reloaded":false})");
  }
  // The version starts at 1 and counts completed reloads here, so an unchanged 1 shows that none
  // of the calls got that far.
  EXPECT_EQ(handlers_.topology_version->load(), 1u);
  EXPECT_TRUE(handlers_.lifecycle.get_vantle("ferrox")->state.is<LifecycleState::Incubating>());
}

// Everything that can refuse the new record is asked before the stop: a socket path past the
// record's bound, or one that leads to the gate's own socket, is refused with the vantle left as
// it was.
TEST_F(CompositionReload, ARecordThatWouldBeRefusedStopsNothing) {
  const fs::path gate = dir_.path() / "gate.sock";
  // An ordinary file is enough to stand for the gate's socket. The claim below must stay alive
  // through the loop, since it is what marks the path as the gate's own.
  std::ofstream(gate).put('x');
  const host::OwnSocketClaim claim(gate);
  handlers_.lifecycle.register_vantle("ferrox", "/nonexistent/ferrox.sock", std::nullopt,
                                      std::nullopt);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/s/" + std::string(9000, 'x'),
       "Vantle record too large: its names, paths and deployment node take more than 8192 "
       "bytes; not registered"},
      {"unix://" + gate.string(),
       "Socket " + gate.string() + " is this gate's own socket, not a vantle"},
  };
  for (const auto& [socket, message] : cases) {
    const auto answer = reload(bj::object{{"name", "ferrox"}, {"socket_path", socket}});
    ASSERT_FALSE(answer) << socket.substr(0, 40);
    EXPECT_EQ(answer.error().message(), message);
    // Read again after each refusal: a stop would show in the state, and a registration made too
    // early in the socket path.
    const auto record = handlers_.lifecycle.get_vantle("ferrox");
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->state.is<LifecycleState::Incubating>()) << record->state.json_name();
    EXPECT_EQ(record->socket_path, "/nonexistent/ferrox.sock");
  }
  EXPECT_EQ(handlers_.topology_version->load(), 1u);
}

TEST_F(CompositionReload, RegistersAfreshWithoutThePidAndProbesTheSocket) {
  const std::string socket = (dir_.path() / "ferrox.sock").string();
  auto ferrox = test_support::start_standin(
      "ferrox", socket, bj::parse(R"({"methods":{"health.check":{"result":{"healthy":false}}}})"));
  neural_graph::GraphNode node;
  node.id = "ferrox";
  node.capabilities = {"crypto.sign"};
  node.depends_on = {"base"};
  // A pid nobody can vouch for: the manager must not signal it, and the reload must drop it.
  handlers_.lifecycle.register_vantle("ferrox", socket, 999999, node);
  // Gives the record a state and a failure count that a fresh registration does not have.
  // Otherwise the checks for Incubating and empty metrics below would pass even if nothing had
  // been reset.
  handlers_.lifecycle.vantles()->write([](auto& map) {
    map.at("ferrox").state = LifecycleState::Active{base::now_utc(), base::now_utc()};
    map.at("ferrox").metrics.health_failures = 2;
  });

  // A non-string socket path counts as absent: the record's path is used.
  const auto first = reload(bj::parse(R"({"name":"ferrox","socket_path":42})"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(bj::serialize(*first), R"({"healthy":true,"name":"ferrox","reloaded":true,)"
                                   R"("socket_path":")" +
                                       socket + R"(","status":"reloaded","topology_version":2})");
  const auto record = handlers_.lifecycle.get_vantle("ferrox");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->state.is<LifecycleState::Incubating>());
  EXPECT_FALSE(record->pid);
  EXPECT_EQ(record->metrics, lifecycle_manager::VantleMetrics{});
  // The graph node and its dependencies come from the old record, since the reload request carries
  // neither.
  ASSERT_TRUE(record->deployment_node);
  EXPECT_EQ(record->deployment_node->capabilities, node.capabilities);
  EXPECT_EQ(record->depends_on, node.depends_on);

  // Somewhere nothing answers: registered there all the same, unhealthy, one version further.
  const std::string moved = (dir_.path() / "moved.sock").string();
  const auto second = reload(bj::object{{"name", "ferrox"}, {"socket_path", moved}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("healthy"), false);
  EXPECT_EQ(second->at("socket_path"), moved.c_str());
  // The version went from 1 to 2 with the first reload and to 3 with this one. An unanswered probe
  // does not undo the registration, so the change still counts.
  EXPECT_EQ(second->at("topology_version"), 3);
  EXPECT_EQ(handlers_.lifecycle.get_vantle("ferrox")->socket_path, moved);
}

// An error object is an answer too, but it counts as unhealthy, just like silence. The reload
// itself still completes.
TEST_F(CompositionReload, AnErrorAnswerIsUnhealthy) {
  const std::string socket = (dir_.path() / "lyrion.sock").string();
  auto lyrion = test_support::start_standin(
      "lyrion", socket,
      bj::parse(R"({"methods":{"health.check":{"error":{"code":-32000,"message":"down"}}}})"));
  handlers_.lifecycle.register_vantle("lyrion", socket, std::nullopt, std::nullopt);
  const auto answer = reload(bj::object{{"name", "lyrion"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("healthy"), false);
  EXPECT_EQ(answer->at("status"), "reloaded");
}

// What is needed to start the vantle again, its binary path and node id, must survive the new
// registration, or the manager could no longer launch it.
TEST_F(CompositionReload, KeepsWhatTheVantleIsStartedFromAndLeavesDependentsStopped) {
  handlers_.lifecycle.register_launched_vantle("core", "/nonexistent/core.sock", std::nullopt,
                                               "/opt/vantles/core", "node-7");
  neural_graph::GraphNode user;
  user.id = "user";
  // This dependency makes stopping "core" stop "user" as well.
  user.depends_on = {"core"};
  handlers_.lifecycle.register_vantle("user", "/nonexistent/user.sock", std::nullopt, user);

  const auto answer = reload(bj::object{{"name", "core"}});
  ASSERT_TRUE(answer);
  const auto core = handlers_.lifecycle.get_vantle("core");
  ASSERT_TRUE(core);
  EXPECT_TRUE(core->state.is<LifecycleState::Incubating>());
  EXPECT_EQ(core->binary_path, std::filesystem::path("/opt/vantles/core"));
  EXPECT_EQ(core->node_id, "node-7");
  EXPECT_FALSE(core->is_virtual());
  EXPECT_EQ(core->depended_by, std::vector<std::string>{"user"});
  // The reload brings back only the vantle it was asked for. The dependent stays Dead, although
  // "core" still lists it in depended_by.
  EXPECT_TRUE(handlers_.lifecycle.get_vantle("user")->state.is<LifecycleState::Dead>());
}

}  // namespace
}  // namespace halvex::lifecycle_handlers
