// The executor reports of a real `halvex neural-api`, and the cost estimates that
// "capability.list" gives for the operations of an announced compute vantle.

#include "e2e/private_server.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

PrivateServerOptions executor_server() {
  return {.family_id = "fam1", .log_filter = "off", .env = {{"HALVEX_ZRQN_ENFORCE", "0"}}};
}

TEST(ExecutorE2e, ListsAndReportsTheThreeExecutors) {
  TempDir dir;
  PrivateServer server(dir.path(), executor_server());

  const json::value listed = server.ask("executor.list", nullptr);
  const json::value& result = listed.at("result");
  EXPECT_EQ(result.at("count"), 3) << listed;
  const auto& executors = result.at("executors").as_array();
  ASSERT_EQ(executors.size(), 3u) << listed;
  const char* names[] = {"continuous", "single-shot", "pipeline"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(executors[i].at("name"), names[i]);
    EXPECT_EQ(executors[i].at("status"), "idle");
    EXPECT_EQ(executors[i].at("active_sessions"), 0);
  }

  const json::value one =
      server.ask("executor.status", json::object{{"executor_type", " single_shot "}});
  EXPECT_EQ(one.at("result").at("executor_type"), "single_shot") << one;
  EXPECT_EQ(one.at("result").at("executor").at("name"), "single-shot") << one;
  EXPECT_EQ(one.at("result").at("executor").at("tracked_executions"), 0) << one;

  const json::value all = server.ask("executor.status", json::object{{"executor_type", 3}});
  EXPECT_EQ(all.at("result").at("executors").as_object().size(), 3u) << all;

  const json::value refused =
      server.ask("executor.status", json::object{{"executor_type", "Continuous"}});
  EXPECT_EQ(refused.at("error").at("code"), -32603) << refused;
  EXPECT_EQ(refused.at("error").at("message"), "Internal error: Unknown executor_type: Continuous");
}

TEST(ExecutorE2e, ComputeOperationsAreEstimatedByKind) {
  TempDir dir;
  fs::create_directories(dir.path() / "vantles");
  const std::string socket = (dir.path() / "vantles" / "gpu.sock").string();
  auto gpu = start_standin("grubwick", socket,
                           json::parse(R"({"methods":{"compute.status":{"result":{}}}})"));
  PrivateServer server(dir.path(), executor_server());

  const json::value announced = server.ask(
      "vantle.announce", json::object{{"vantle", "gpu"},
                                      {"socket", socket},
                                      {"capabilities", json::array{"compute"}},
                                      {"methods", json::array{"compute.status", "compute.dispatch"}}});
  ASSERT_TRUE(announced.as_object().contains("result")) << announced;

  const json::value listed = server.ask("capability.list", nullptr);
  const json::object* compute = nullptr;
  for (const auto& detail : listed.at("result").at("details").as_array()) {
    if (detail.at("capability") == "compute") compute = &detail.as_object();
  }
  ASSERT_NE(compute, nullptr) << listed;
  // The built-in bootstrap translations add compute operations of their own; each is estimated
  // by whether it only checks or cancels, and the two announced ones must be among them.
  int announced_seen = 0;
  for (const auto& estimate : compute->at("cost_estimates").as_array()) {
    const std::string operation(estimate.at("operation").as_string());
    const bool quick = operation.find("status") != std::string::npos ||
                       operation.find("cancel") != std::string::npos;
    EXPECT_EQ(estimate.at("estimated_latency_ms"), quick ? 5 : 500) << estimate;
    EXPECT_EQ(estimate.at("requires_gpu"), true) << estimate;
    if (operation == "compute.status") {
      ++announced_seen;
      EXPECT_EQ(estimate.at("estimated_latency_ms"), 5);
    }
    if (operation == "compute.dispatch") {
      ++announced_seen;
      EXPECT_EQ(estimate.at("estimated_latency_ms"), 500);
    }
  }
  EXPECT_EQ(announced_seen, 2) << *compute;
}

}  // namespace
}  // namespace halvex::test_support
