// `halvex doctor` as a user runs it: on a gate with nothing running, and on one with running
// vantles, in text and in JSON; it reports and ends with status 0 either way. The gate's own
// socket, under any name, is never counted among the vantles.

#include "e2e/run_halvex.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;

class DoctorE2e : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_.path() / "run"); }

  CompletedRun doctor(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "doctor");
    return run_halvex(std::move(args), {{"HALVEX_SOCKET_DIR", (dir_.path() / "run").string()},
                                        {"XDG_RUNTIME_DIR", dir_.path().string()},
                                        {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                                        {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                                        {"HOME", dir_.path().string()},
                                        {"FAMILY_ID", "doc"},
                                        {"NO_COLOR", "1"},
                                        {"CLICOLOR_FORCE", std::nullopt}});
  }

  TempDir dir_;
};

TEST_F(DoctorE2e, NothingRunningIsReportedAndIsNoFailure) {
  const CompletedRun run = doctor();
  EXPECT_EQ(run.status.code, 0) << run.err;
  for (const char* expected :
       {"🧠 halvex Doctor\n", "✅ Vantle Discovery\n", "   Family ID: doc\n",
        "   Total: 0/0 healthy vantles (sockets scanned: 0)\n", "Overall Health: "}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
  }
  EXPECT_EQ(run.out.find("\x1b["), std::string::npos) << "NO_COLOR leaves text plain";
}

TEST_F(DoctorE2e, RunningVantlesAreCountedInTheJsonReport) {
  auto ferrox = start_standin("ferrox", (dir_.path() / "run" / "ferrox-doc.sock").string());
  auto lyrion = start_standin("lyrion", (dir_.path() / "run" / "lyrion-doc.sock").string());

  const CompletedRun run = doctor({"--format", "json"});

  EXPECT_EQ(run.status.code, 0) << run.err;
  const auto brace = run.out.find('{');
  ASSERT_NE(brace, std::string::npos) << run.out;
  const boost::json::value report = boost::json::parse(run.out.substr(brace));
  bool found = false;
  for (const auto& check : report.at("checks").as_array()) {
    if (check.at("name") != "Vantle Discovery") continue;
    found = true;
    EXPECT_EQ(check.at("status"), "Healthy") << check;
    const auto& details = check.at("details").as_array();
    EXPECT_EQ(details.back(), "Total: 2/2 healthy vantles (sockets scanned: 2)") << check;
  }
  EXPECT_TRUE(found) << report;
}

// The gate's Neural API socket is none of its vantles, under whatever name the socket directory
// holds it: a symbolic link beside it, a hard link, or a link to a link. Doctor runs in another
// process than the gate, so it knows the socket by the name of the file a link leads to, and by
// that file.
TEST_F(DoctorE2e, TheGatesSocketUnderAnotherNameIsNoVantle) {
  const fs::path run = dir_.path() / "run";
  auto gate = start_standin("lyrion", (run / "neural-api-doc.sock").string(), std::nullopt,
                            {"--name", "neural-api"});
  auto ferrox = start_standin("ferrox", (run / "ferrox-doc.sock").string());
  fs::create_symlink(run / "neural-api-doc.sock", run / "alias-doc.sock");
  fs::create_symlink(run / "alias-doc.sock", run / "again-doc.sock");
  fs::create_hard_link(run / "neural-api-doc.sock", run / "hard-doc.sock");

  const CompletedRun run_out = doctor();
  EXPECT_EQ(run_out.status.code, 0) << run_out.err;
  EXPECT_NE(run_out.out.find("   ferrox-doc: ✅ Healthy ("), std::string::npos) << run_out.out;
  EXPECT_NE(run_out.out.find("   Total: 1/1 healthy vantles (sockets scanned: 1)\n"),
            std::string::npos)
      << run_out.out;
  for (const char* name : {"alias-doc:", "again-doc:", "hard-doc:", "neural-api-doc:"}) {
    EXPECT_EQ(run_out.out.find(name), std::string::npos) << name << "\n" << run_out.out;
  }
}

}  // namespace
}  // namespace halvex::test_support
