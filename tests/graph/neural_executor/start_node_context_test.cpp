// A capability-based start through the run's real context and spawner: the security vantle's
// stand-in is found in the build tree, started with its launch profile and awaited on its socket.

#include "graph/neural_executor/start_node_context.hpp"

#include "support/build_paths.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

namespace halvex::neural_executor {
namespace {

TEST(VantleRun, StartsTheProviderOfACapabilityThroughTheRunsContext) {
  test_env::EnvScope env;
  test_support::TempDir dir;
  const auto standins = test_support::built_executable("verovorIre/ferrox");
  if (!standins) GTEST_SKIP() << "no stand-in vantles in this build tree";
  env.set("HALVEX_SOCKET_DIR", dir.path().string());
  env.set("FAMILY_ID", "runfam");
  env.unset("HALVEX_STRICT_DISCOVERY");
  env.unset("SSLKEYLOGFILE");

  neural_graph::GraphNode node;
  node.id = "start-security";
  node.vantle = neural_graph::VantleSelector{"security", std::nullopt};
  node.operation = neural_graph::Operation{"start", std::nullopt, {}, std::nullopt};
  auto context =
      ExecutionContext::make({{"HALVEX_DUVIDAV_BIN_DIR", standins->parent_path().string()}});
  VantleRunContext run = vantle_run_context(context);

  boost::asio::io_context io;
  const auto started = test_support::run(
      io, start_vantle_by_capability(node, run, vantle_spawner(io.get_executor())));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->at("started"), true) << boost::json::serialize(*started);
  EXPECT_EQ(started->at("vantle"), "ferrox");
  EXPECT_EQ(started->at("socket_confirmed"), true) << boost::json::serialize(*started);
  EXPECT_EQ(started->at("socket"), boost::json::value(context.socket_path_for("ferrox").value()));
  ::kill(static_cast<pid_t>(started->at("pid").to_number<std::int64_t>()), SIGTERM);
  io.restart();
  io.run();  // the forwarders end with the child's output, and the child is reaped
}

}  // namespace
}  // namespace halvex::neural_executor
