// The vantle a node names becomes a socket path in the run's socket directory: every node kind
// that names one refuses a name that is not plain, naming the field (the spawner as a binary it
// cannot find), before any directory is made or any socket reached.

#include "base/plain_name.hpp"
#include "graph/neural_executor/capability_call_node.hpp"
#include "graph/neural_executor/health_check_node.hpp"
#include "graph/neural_executor/launch_node.hpp"
#include "graph/neural_executor/rpc_call_node.hpp"
#include "graph/neural_executor/spawner.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/refused_names.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bj = boost::json;

class NodeTargets : public ::testing::Test {
 protected:
  NodeTargets() {
    env_.unset_secure_channel_settings();
    // Deep enough that a name climbing three levels still lands inside the test's directory.
    fs::create_directories(socket_dir_);
    env_.set("HALVEX_SOCKET_DIR", socket_dir_.string());
  }

  // Every file and directory in the test's directory, relative to it.
  std::vector<std::string> tree() const {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      entries.push_back(fs::relative(entry.path(), dir_.path()).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  test_env::EnvScope env_;
  test_support::TempDir dir_;
  const fs::path socket_dir_ = dir_.path() / "a" / "b" / "run";
  asio::io_context io_;
};

// Runs a node of the kind for the refused `name`, as the executor would.
using KindRun = std::function<asio::awaitable<base::Result<bj::value>>(
    const std::string& name, const ExecutionContext& context)>;

neural_graph::GraphNode config_node(const char* type, bj::object config) {
  neural_graph::GraphNode node;
  node.id = "n";
  node.node_type = type;
  node.config = std::move(config);
  return node;
}

TEST_F(NodeTargets, ANameThatIsNotPlainIsRefusedNamingItsField) {
  struct Kind {
    const char* label;
    // The field named in the refusal; none: the spawner's own words for a name it cannot take.
    std::optional<std::string> field;
    KindRun run;
  };
  const std::vector<Kind> kinds = {
      {"rpc_call", "target",
       [](const std::string& name,
          const ExecutionContext& context) -> asio::awaitable<base::Result<bj::value>> {
         const auto node = config_node("rpc_call", {{"target", name}, {"method", "health.check"}});
         co_return co_await execute_rpc_call_node(node, context);
       }},
      {"health_check", "vantle_name",
       [](const std::string& name,
          const ExecutionContext& context) -> asio::awaitable<base::Result<bj::value>> {
         const auto node = config_node("health_check", {{"vantle_name", name}});
         co_return co_await execute_health_check_node(node, context);
       }},
      {"vantle.launch", "vantle_name",
       [](const std::string& name,
          const ExecutionContext& context) -> asio::awaitable<base::Result<bj::value>> {
         const auto node = config_node("vantle.launch", {{"vantle_name", name}});
         co_return co_await execute_vantle_launch_node(node, context);
       }},
      // The provider a capability resolves to, here from the run's overrides.
      {"capability_call", "provider",
       [](const std::string& name,
          const ExecutionContext& context) -> asio::awaitable<base::Result<bj::value>> {
         const auto node = config_node("capability_call", {{"capability", "x.y"}});
         const std::map<std::string, std::string> overrides{{"x.y", name}};
         co_return co_await execute_capability_call_node(node, context, overrides);
       }},
      // The spawner, as resurrection from a deployment node calls it.
      {"spawn_vantle", std::nullopt,
       [](const std::string& name,
          const ExecutionContext& context) -> asio::awaitable<base::Result<bj::value>> {
         auto spawned = co_await spawn_vantle(name, "server", context, config_node("start", {}));
         if (!spawned) co_return std::move(spawned).error();
         co_return bj::value("spawned");
       }},
  };
  for (const Kind& kind : kinds) {
    for (const std::string& name : test_support::refused_names()) {
      SCOPED_TRACE(std::string(kind.label) + " " + name);
      const auto context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
      const auto result = test_support::run(io_, kind.run(name, context));
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), kind.field ? *base::plain_name_problem(*kind.field, name)
                                                     : "Failed to discover binary for " + name);
    }
  }
  EXPECT_EQ(tree(), (std::vector<std::string>{"a", "a/b", "a/b/run"}));
}

}  // namespace
}  // namespace halvex::neural_executor
