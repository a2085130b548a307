// The ecosystem verification node against real files: which settings switch the check off,
// which dependencies count, and the first missing socket failing the node.

#include "graph/neural_executor/verification_node.hpp"

#include "base/log_targets.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace bj = boost::json;
using spdlog::level::info;

// The names given go into `dependencies`, the list whose sockets the node checks, not into
// `depends_on`.
neural_graph::GraphNode verification_node(bj::object config, std::vector<std::string> deps) {
  neural_graph::GraphNode node;
  node.id = "verify";
  node.config = std::move(config);
  node.dependencies = std::move(deps);
  return node;
}

TEST(VerificationNodeTest, SettingsDecideWhetherSocketsAreChecked) {
  struct Case {
    const char* name;
    bj::object config;
    bool socket_dir;
    const char* output;  // none: fails with "SOCKET_DIR not set"
  };
  const Case cases[] = {
      {"boolean false needs no SOCKET_DIR",
       {{"check_sockets", false}},
       false,
       R"({"check_sockets":false,"verified_count":0})"},
      {"text \"false\" still checks", {{"check_sockets", "false"}}, false, nullptr},
      {"empty config checks", {}, false, nullptr},
      {"empty dependencies",
       {},
       true,
       R"({"check_health":false,"check_sockets":true,"verified_count":0,"verified_vantles":[]})"},
      {"check_health true is echoed",
       {{"check_health", true}, {"check_sockets", true}},
       true,
       R"({"check_health":true,"check_sockets":true,"verified_count":0,"verified_vantles":[]})"},
      {"check_health as text is false",
       {{"check_health", "true"}},
       true,
       R"({"check_health":false,"check_sockets":true,"verified_count":0,"verified_vantles":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutionContext::Env env{{"FAMILY_ID", "f1"}};
    // The directory need not exist. These cases pass no dependencies, so no socket path comes up
    // and the setting matters only by being present.
    if (c.socket_dir) env["SOCKET_DIR"] = "/nowhere/in/particular";
    const auto context = ExecutionContext::make(env);
    test_logs::LogCapture logs(std::string(base::log_targets::kNeuralExecutorNodeImpls));
    const auto output = execute_verification_node(verification_node(c.config, {}), context);
    // Expected ahead of the branch on failure, since the opening line is logged even when the node
    // then fails for lack of SOCKET_DIR.
    EXPECT_TRUE(logs.has(info, "   Verifying ecosystem..."));
    if (c.output == nullptr) {
      ASSERT_FALSE(output);
      EXPECT_EQ(output.error().full(), "SOCKET_DIR not set");
      continue;
    }
    ASSERT_TRUE(output) << output.error().full();
    EXPECT_EQ(*output, bj::parse(c.output));
    // Among the cases that succeed, only the one with `check_sockets` false runs without
    // SOCKET_DIR, so `socket_dir` also tells whether the count line is due.
    EXPECT_EQ(logs.has(info, "   ✅ Verified 0 vantles"), c.socket_dir);
  }
}

TEST(VerificationNodeTest, CountsReportedSocketsAndFailsAtTheFirstMissingOne) {
  test_support::TempDir dir;
  const std::string first = dir.file("first.sock");
  const std::string third = dir.file("third.sock");
  // Empty regular files are enough here: the check goes by existence, not by the kind of file.
  std::ofstream(first) << "";
  std::ofstream(third) << "";
  const auto context = ExecutionContext::make({{"FAMILY_ID", "f1"}, {"SOCKET_DIR", "x"}});
  // `set_output` works through the const context and the outputs stay there, so the second run
  // below still finds `first`.
  context.set_output("first", bj::object{{"socket", first}});
  context.set_output("numeric", bj::object{{"socket", 42}});
  context.set_output("plain", bj::string("not an object"));
  context.set_output("third", bj::object{{"socket", third}});

  {
    test_logs::LogCapture logs(std::string(base::log_targets::kNeuralExecutorNodeImpls));
    // Two of the five dependencies count. `numeric` has a socket that is not text, `plain` has an
    // output that is not an object and `never-ran` has no output at all; these three are passed
    // over without failing the node.
    const auto output = execute_verification_node(
        verification_node({}, {"first", "numeric", "plain", "never-ran", "third"}), context);
    ASSERT_TRUE(output) << output.error().full();
    EXPECT_EQ(*output, bj::parse(R"({"check_health":false,"check_sockets":true,)"
                                 R"("verified_count":2,"verified_vantles":["first","third"]})"));
    EXPECT_TRUE(logs.has(info, "      ✅ first socket exists"));
    EXPECT_TRUE(logs.has(info, "   ✅ Verified 2 vantles"));
    EXPECT_FALSE(logs.contains("numeric"));
  }

  const std::string missing = dir.file("second.sock");
  context.set_output("second", bj::object{{"socket", missing}});
  // The first capture ended with its block. This one must hold only the second run's lines, or the
  // "Verified 2 vantles" line logged above would break the last expectation.
  test_logs::LogCapture logs(std::string(base::log_targets::kNeuralExecutorNodeImpls));
  const auto output =
      execute_verification_node(verification_node({}, {"first", "second", "third"}), context);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().full(), "Socket not found for second: " + missing);
  EXPECT_TRUE(logs.has(info, "      ✅ first socket exists"));
  // `third` exists on disk, but it comes after `second` in the list and the node stops at the
  // first missing socket.
  EXPECT_FALSE(logs.contains("third"));
  EXPECT_FALSE(logs.contains("Verified"));
}

}  // namespace
}  // namespace halvex::neural_executor
