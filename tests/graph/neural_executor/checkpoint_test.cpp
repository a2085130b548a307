/*
 * Runs save_checkpoint against temporary directories and checks what it leaves on disk and in the
 * log. A context is given a directory, node statuses and outputs, and the resulting
 * execution_state.json is compared as exact text, so a change in layout, key order or status names
 * shows up here. The remaining cases cover a context without a directory, which succeeds and does
 * nothing, and a directory that cannot be created, which fails and leaves no trace.
 */
#include "graph/neural_executor/checkpoint.hpp"

#include "base/log_targets.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace halvex::neural_executor {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, so it shows up as a text mismatch in the caller.
std::string checkpoint_text(const fs::path& dir) {
  std::ifstream in(dir / "execution_state.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The context starts without a checkpoint directory; tests that want a file set one before saving.
class CheckpointTest : public ::testing::Test {
 protected:
  test_env::TempDir temp_;
  ExecutionContext context_ = ExecutionContext::make({{"FAMILY_ID", "fam-1"}});
  test_logs::LogCapture log_{std::string(base::log_targets::kNeuralExecutor)};
};

TEST_F(CheckpointTest, WithoutADirectoryNothingIsWrittenOrLogged) {
  ASSERT_TRUE(save_checkpoint(context_, 0).has_value());
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(fs::is_empty(temp_.path()));
}

TEST_F(CheckpointTest, FreshRunGivesEmptyMapsInANewPrivateFile) {
  // Neither level exists yet, so saving has to create both.
  const auto dir = temp_.path() / "deep" / "checkpoints";
  context_.set_checkpoint_dir(dir);
  ASSERT_TRUE(save_checkpoint(context_, 0).has_value());
  // The file is indented by two spaces and ends at the closing brace without a newline.
  EXPECT_EQ(checkpoint_text(dir),
            "{\n"
            "  \"family_id\": \"fam-1\",\n"
            "  \"outputs\": {},\n"
            "  \"statuses\": {}\n"
            "}");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "execution_state.json").c_str(), &info), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0600. The
  // phase index passed in counts from 0 while the log counts from 1.
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  EXPECT_TRUE(
      log_.has(spdlog::level::info, "💾 Checkpoint saved before phase 1 (execution_state.json)"));
  // Only the checkpoint itself is left: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(CheckpointTest, LaterCheckpointReplacesTheFileWithSortedMaps) {
  context_.set_checkpoint_dir(temp_.path());
  ASSERT_TRUE(save_checkpoint(context_, 0).has_value());

  // After phase 1: a failed node has a status and no output; an optional node that failed is
  // recorded as completed with the skipped marker in both maps.
  context_.set_node_status("zeta", NodeStatus::failed("boom"));
  // The names are set in the order zeta, alpha, mid, so the sorted file cannot come from insertion
  // order.
  context_.set_node_status("alpha", NodeStatus::completed({{"skipped", true}}));
  context_.set_output("alpha", {{"skipped", true}});
  context_.set_node_status("mid", NodeStatus::running());
  context_.set_output("mid", boost::json::array{1, "two"});
  ASSERT_TRUE(save_checkpoint(context_, 1).has_value());

  // A status without data is a plain string, such as "Running"; one with data is an object with a
  // single member, such as {"Failed": "boom"}.
  EXPECT_EQ(checkpoint_text(temp_.path()),
            "{\n"
            "  \"family_id\": \"fam-1\",\n"
            "  \"outputs\": {\n"
            "    \"alpha\": {\n"
            "      \"skipped\": true\n"
            "    },\n"
            "    \"mid\": [\n"
            "      1,\n"
            "      \"two\"\n"
            "    ]\n"
            "  },\n"
            "  \"statuses\": {\n"
            "    \"alpha\": {\n"
            "      \"Completed\": {\n"
            "        \"skipped\": true\n"
            "      }\n"
            "    },\n"
            "    \"mid\": \"Running\",\n"
            "    \"zeta\": {\n"
            "      \"Failed\": \"boom\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_TRUE(
      log_.has(spdlog::level::info, "💾 Checkpoint saved before phase 2 (execution_state.json)"));
}

TEST_F(CheckpointTest, DirectoryThatIsAFileFailsWithoutWritingOrLogging) {
  const auto blocker = temp_.path() / "not-a-dir";
  // The temporary stream closes at the end of this statement, so the file is there before the save
  // begins.
  std::ofstream(blocker) << "x";
  context_.set_checkpoint_dir(blocker);
  const auto result = save_checkpoint(context_, 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().message().empty());
  EXPECT_TRUE(log_.lines().empty());
  // The one entry left is the blocking file, so no temporary file was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace halvex::neural_executor
