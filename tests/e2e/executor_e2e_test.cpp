// The executor reports of a real `halvex neural-api`, and the cost estimates that
// "capability.list" gives for the operations of an announced compute vantle.

#include "e2e/private_server.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Each test starts its server from a fresh copy of these options. Designated initialisers must
// follow the order in which PrivateServerOptions declares its fields.
PrivateServerOptions executor_server() {
  return {.family_id = "fam1", .log_filter = "off", .env = {{"HALVEX_ZRQN_ENFORCE", "0"}}};
}

// Runs against a server that has executed nothing, so every counter must be zero, then sends
// executor.status three kinds of executor_type: a padded alias, a non-string and an unknown name.
TEST(ExecutorE2e, ListsAndReportsTheThreeExecutors) {
  TempDir dir;
  PrivateServer server(dir.path(), executor_server());

  const bj::value listed = server.ask("executor.list", nullptr);
  const bj::value& result = listed.at("result");
  EXPECT_EQ(result.at("count"), 3) << listed;
  const auto& executors = result.at("executors").as_array();
  // Must stop the test on a wrong size, because the loop below indexes the array without a bounds
  // check.
  ASSERT_EQ(executors.size(), 3u) << listed;
  // Compared by position, so the order of the list is part of what is checked.
  const char* names[] = {"continuous", "single-shot", "pipeline"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(executors[i].at("name"), names[i]);
    EXPECT_EQ(executors[i].at("status"), "idle");
    EXPECT_EQ(executors[i].at("active_sessions"), 0);
  }

  // The answer echoes the requested type with its blanks trimmed, underscore kept, while the
  // executor's own name has a hyphen: " single_shot " gives "single_shot" and "single-shot".
  const bj::value one =
      server.ask("executor.status", bj::object{{"executor_type", " single_shot "}});
  EXPECT_EQ(one.at("result").at("executor_type"), "single_shot") << one;
  EXPECT_EQ(one.at("result").at("executor").at("name"), "single-shot") << one;
  EXPECT_EQ(one.at("result").at("executor").at("tracked_executions"), 0) << one;

  // A number in place of a name is not refused: the answer covers all three executors, here as an
  // object and not as the array that executor.list gives.
  const bj::value all = server.ask("executor.status", bj::object{{"executor_type", 3}});
  EXPECT_EQ(all.at("result").at("executors").as_object().size(), 3u) << all;

  // Matching is case-sensitive, so the capital C makes the name unknown, and the error quotes it
  // as it was sent.
  const bj::value refused =
      server.ask("executor.status", bj::object{{"executor_type", "Continuous"}});
  EXPECT_EQ(refused.at("error").at("code"), -32603) << refused;
  EXPECT_EQ(refused.at("error").at("message"), "Internal error: Unknown executor_type: Continuous");
}

TEST(ExecutorE2e, CountsTheServersOwnSessionsAndExecutions) {
  TempDir dir;
  fs::create_directories(dir.path() / "graphs");
  // A session whose node is skipped on every tick needs no provider; the single-shot graph only
  // logs.
  std::ofstream(dir.path() / "graphs" / "c.toml")
      << "[graph]\nid = \"c\"\ncoordination = \"continuous\"\ntick = [50]\n"
         "[[graph.nodes]]\nid = \"a\"\nname = \"a\"\ncondition = \"false\"\n";
  std::ofstream(dir.path() / "graphs" / "s.toml")
      << "[graph]\nid = \"s\"\n[[nodes]]\nid = \"a\"\n[nodes.operation]\nname = \"log.info\"\n";
  // Started only after both graph files are complete: each temporary stream closes its file at the
  // end of its own statement.
  PrivateServer server(dir.path(), executor_server());

  const bj::value started = server.ask("graph.start_continuous", bj::object{{"graph_id", "c"}});
  ASSERT_TRUE(started.as_object().contains("result")) << started;
  const bj::value session_id = started.at("result").at("session_id");
  // Bounded wait for the session's loop to report Running.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Kept outside the loop so that, if the deadline passes, the checks below fail on the last row
  // seen and print it.
  bj::value row;
  while (std::chrono::steady_clock::now() < give_up) {
    const bj::value status =
        server.ask("executor.status", bj::object{{"executor_type", "continuous"}});
    // Throws when there are no sessions, so the session must be listed from the moment
    // graph.start_continuous has answered, even if it is not running yet.
    row = status.at("result").at("executor").at("sessions").at(0);
    if (row.at("state") == "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(row.at("state"), "running") << row;
  EXPECT_EQ(row.at("session_id"), session_id);
  EXPECT_EQ(row.at("graph_id"), "c");
  EXPECT_TRUE(row.at("started_at").as_string().ends_with("+00:00")) << row;
  const bj::value listed = server.ask("executor.list", nullptr);
  // Index 0 is the continuous executor, by the order checked in the first test.
  EXPECT_EQ(listed.at("result").at("executors").at(0).at("active_sessions"), 1) << listed;
  EXPECT_EQ(listed.at("result").at("executors").at(0).at("status"), "active") << listed;

  const bj::value executed = server.ask("graph.execute", bj::object{{"graph_id", "s"}});
  ASSERT_TRUE(executed.as_object().contains("result")) << executed;
  // A third spelling, with no separator, reaches the same executor. The count is 1 although the
  // continuous session is still open, so that session is not counted here.
  const bj::value single =
      server.ask("executor.status", bj::object{{"executor_type", "singleshot"}});
  EXPECT_EQ(single.at("result").at("executor").at("tracked_executions"), 1) << single;

  server.ask("graph.stop_continuous", bj::object{{"session_id", session_id}});
}

TEST(ExecutorE2e, ComputeOperationsAreEstimatedByKind) {
  TempDir dir;
  fs::create_directories(dir.path() / "vantles");
  const std::string socket = (dir.path() / "vantles" / "gpu.sock").string();
  // Listens before the announcement names its socket. Only compute.status has a scripted answer;
  // compute.dispatch is announced but never called.
  auto gpu = start_standin("grubwick", socket,
                           bj::parse(R"({"methods":{"compute.status":{"result":{}}}})"));
  PrivateServer server(dir.path(), executor_server());

  const bj::value announced = server.ask(
      "vantle.announce", bj::object{{"vantle", "gpu"},
                                    {"socket", socket},
                                    {"capabilities", bj::array{"compute"}},
                                    {"methods", bj::array{"compute.status", "compute.dispatch"}}});
  ASSERT_TRUE(announced.as_object().contains("result")) << announced;

  const bj::value listed = server.ask("capability.list", nullptr);
  // Points into `listed`, which must therefore outlive it.
  const bj::object* compute = nullptr;
  for (const auto& detail : listed.at("result").at("details").as_array()) {
    if (detail.at("capability") == "compute") compute = &detail.as_object();
  }
  ASSERT_NE(compute, nullptr) << listed;
  // The built-in bootstrap translations add compute operations of their own; each is estimated
  // by whether it only checks or cancels, and the two announced ones must be among them.
  int announced_seen = 0;
  for (const auto& estimate : compute->at("cost_estimates").as_array()) {
    const std::string operation(estimate.at("operation").as_string());
    // The words may stand anywhere in the name: compute.status contains "status" and is expected
    // at 5 ms, compute.dispatch contains neither word and is expected at 500 ms.
    const bool quick = operation.find("status") != std::string::npos ||
                       operation.find("cancel") != std::string::npos;
    EXPECT_EQ(estimate.at("estimated_latency_ms"), quick ? 5 : 500) << estimate;
    EXPECT_EQ(estimate.at("requires_gpu"), true) << estimate;
    if (operation == "compute.status") {
      ++announced_seen;
      // Literal figures for the two announced operations, so they do not rest on the `quick` rule
      // above.
      EXPECT_EQ(estimate.at("estimated_latency_ms"), 5);
    }
    if (operation == "compute.dispatch") {
      ++announced_seen;
      EXPECT_EQ(estimate.at("estimated_latency_ms"), 500);
    }
  }
  // One announced operation missing would give 1, and one listed twice would give 3.
  EXPECT_EQ(announced_seen, 2) << *compute;
}

}  // namespace
}  // namespace halvex::test_support
