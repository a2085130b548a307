// The path existence check on real files: what counts as existing, variable substitution, and
// the one way the node fails.

#include "graph/neural_executor/path_check_node.hpp"

#include "base/log_targets.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace halvex::neural_executor {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Runs the node to its end on an io_context made for this one call, so a test reads a plain result
// and no pending work passes from one check to the next.
base::Result<bj::value> check(const neural_graph::GraphNode& node,
                              const ExecutionContext& context) {
  boost::asio::io_context io;
  return test_support::run(io, execute_path_check_node(node, context));
}

// Takes a JSON value rather than a string so that a test can also store a number or null under
// "path". The key is then present with the wrong type, which is a different case from a node
// without the key.
neural_graph::GraphNode path_node(bj::value path) {
  neural_graph::GraphNode node;
  node.id = "d";
  node.config["path"] = std::move(path);
  return node;
}

TEST(PathCheckNodeTest, ReportsWhetherTheExpandedPathExists) {
  test_support::TempDir dir;
  const std::string root = dir.path().string();
  std::ofstream(dir.file("file")) << "x";
  fs::create_directory(dir.path() / "locked");
  // Has to be written before the chmod below closes the directory. The file does exist, so a false
  // answer for it can only come from the refused search.
  std::ofstream(dir.file("locked/inner")) << "x";
  // The target "gone" is never created. Together with "link", which points at a real file, this
  // shows that the answer is about the target of a link and not the link itself.
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  fs::create_symlink(dir.path() / "file", dir.path() / "link");
  ::chmod(dir.file("locked").c_str(), 0);
  // root searches any directory, so the locked row only tells something for anyone else.
  const bool search_permission_enforced = ::geteuid() != 0;

  struct Case {
    const char* name;
    std::string path;
    std::string expanded;
    bool exists;
  };
  // The last row builds its strings with an explicit length of 3, because a plain literal would
  // end at the NUL. A check that cut the path there would see only the root directory and wrongly
  // answer true.
  const Case cases[] = {
      {"directory", "${ROOT}", root, true},
      {"file, bare variable", "$ROOT/file", root + "/file", true},
      {"link to a file", root + "/link", root + "/link", true},
      {"missing", "${ROOT}/nothing", root + "/nothing", false},
      {"dangling link", "${ROOT}/dangling", root + "/dangling", false},
      {"unknown variable stays", "${NOPE}/file", "${NOPE}/file", false},
      {"empty", "", "", false},
      {"NUL inside", root + std::string("\0/x", 3), root + std::string("\0/x", 3), false},
  };
  const auto context = ExecutionContext::make({{"FAMILY_ID", "f1"}, {"ROOT", root}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_logs::LogCapture logs(std::string(base::log_targets::kExecutorNodeHandlers));
    const auto output = check(path_node(bj::string(c.path)), context);
    ASSERT_TRUE(output);
    // The whole object is compared, so an extra key fails too. "path" holds the expanded text even
    // when nothing exists there.
    EXPECT_EQ(*output, (bj::object{{"exists", c.exists}, {"path", c.expanded}}));
    EXPECT_TRUE(logs.has(spdlog::level::info, "📁 Filesystem check: " + c.expanded +
                                                  (c.exists ? " exists=true" : " exists=false")));
  }
  // Kept out of the table because the expected answer depends on who runs the test, and because
  // the mode must be restored before an assertion can leave the function.
  const auto locked = check(path_node("${ROOT}/locked/inner"), context);
  // Searchable again, so that the directory can be removed whatever the checks below find.
  ::chmod(dir.file("locked").c_str(), 0700);
  if (search_permission_enforced) {
    // A directory that may not be searched is no failure of the node: the result is a value, with
    // exists false.
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->at("exists"), bj::value(false));
  }
}

// The path is checked as the variables make it; the log shows a secret-named variable's value
// masked.
TEST(PathCheckNodeTest, TheLogShowsNoSecretOfThePath) {
  test_support::TempDir dir;
  const auto context =
      ExecutionContext::make({{"FAMILY_ID", "f1"}, {"DB_PASSWORD", dir.path().string()}});
  test_logs::LogCapture logs(std::string(base::log_targets::kExecutorNodeHandlers));
  const auto output = check(path_node("${DB_PASSWORD}"), context);
  ASSERT_TRUE(output);
  // True here shows that the real directory was looked up, not the masked text that goes to the
  // log.
  EXPECT_EQ(output->at("exists"), bj::value(true));
  EXPECT_TRUE(logs.has(spdlog::level::info, "📁 Filesystem check: *** exists=true"));
  EXPECT_FALSE(logs.contains(dir.path().string()));
}

TEST(PathCheckNodeTest, FailsOnlyWithoutATextPath) {
  const auto context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
  neural_graph::GraphNode absent;
  absent.id = "d";
  // No key, a number and null end in the same error, so a caller cannot tell a missing path from
  // one of the wrong type.
  for (const auto& node : {absent, path_node(42), path_node(nullptr)}) {
    const auto output = check(node, context);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), "filesystem.check_exists requires 'path' config");
  }
}

}  // namespace
}  // namespace halvex::neural_executor
