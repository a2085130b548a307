// Self-test and test swap of a real `halvex neural-api`: its identity answer, and candidates
// that are short scripts running the stand-in vantle (or only exiting) on the socket halvex
// gives them. Whatever the outcome, no candidate process and no candidate socket remain.

#include "support/build_paths.hpp"
#include "e2e/private_server.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

TEST(CompositionSwapE2e, SelfTestAndCandidateOutcomes) {
  TempDir dir;
  const fs::path run = dir.path() / "run";
  PrivateServer server(dir.path(), {.env = {{"STANDIN_SCRIPT", std::nullopt},
                                            {"VANTLE_SOCKET", std::nullopt}},
                                    .working_directory = dir.path()});
  const auto ask = [&](std::string_view method, const json::value& params) {
    return server.ask(method, params).at("result");
  };

  EXPECT_EQ(json::serialize(ask("composition.self_test", nullptr)),
            R"({"capability_registry":"available","ipc":"json-rpc","ok":true,)"
            R"("role":"orchestrator","routes_loaded":true,"vantles_registered":0,)"
            R"("version":"4.57.0"})");
  EXPECT_EQ(json::serialize(ask("composition.test_swap", json::object{{"binary_path", "/nonexistent"}})),
            R"({"reason":"Binary not found: /nonexistent","validated":false})");

  // Each candidate records its pid, so that the test can tell it is gone afterwards.
  const std::string standin = built_executable("verovorIre/ferrox").value().string();
  const auto candidate = [&](const std::string& name, const std::optional<std::string>& answer) {
    const fs::path program = dir.path() / name;
    std::ofstream out(program);
    out << "#!/bin/sh\necho $$ > '" << program.string() << ".pid'\n";
    if (answer) {
      const fs::path script = dir.path() / (name + ".json");
      std::ofstream(script) << R"({"methods":{"composition.self_test":)" << *answer << "}}";
      out << "STANDIN_SCRIPT='" << script.string() << "' exec '" << standin << "' \"$@\"\n";
    } else {
      out << "exit 0\n";
    }
    out.close();
    fs::permissions(program, fs::perms::owner_all);
    return program.string();
  };

  struct Case {
    std::string name;
    std::optional<std::string> answer;  // none: a candidate that only exits
    json::object params;
    std::string reason;  // empty: validated; else the beginning of the reason
  };
  std::vector<Case> cases = {
      {"good", R"({"result":{"ok":true,"version":"9.9.9"}})", {}, ""},
      {"okstring", R"({"result":{"ok":"true","version":"9.9.9"}})", {},
       "Candidate self_test returned ok=false"},
      {"silent", R"({"result":{"ok":true},"delay_ms":6000})", {}, "Candidate probe "},
      {"exits", std::nullopt, {{"timeout_secs", 1}},
       "Candidate did not create socket within timeout"},
  };
  const fs::path candidate_socket =
      run / "test-swap" / ("candidate-" + std::to_string(server.pid()) + ".sock");
  for (Case& c : cases) {
    const std::string program = candidate(c.name, c.answer);
    c.params["binary_path"] = program;
    const json::value result = ask("composition.test_swap", c.params);
    EXPECT_EQ(result.at("binary_path"), program.c_str()) << c.name;
    if (c.reason.empty()) {
      EXPECT_EQ(result.at("validated"), true) << json::serialize(result);
      EXPECT_EQ(result.at("candidate_version"), "9.9.9") << json::serialize(result);
      EXPECT_EQ(result.at("current_version"), "4.57.0") << json::serialize(result);
    } else {
      EXPECT_EQ(result.at("validated"), false) << json::serialize(result);
      EXPECT_TRUE(result.at("reason").as_string().starts_with(c.reason)) << json::serialize(result);
    }
    std::ifstream pid_file(program + ".pid");
    pid_t pid = 0;
    ASSERT_TRUE(pid_file >> pid) << c.name;
    EXPECT_EQ(::kill(pid, 0), -1) << c.name << ": the candidate still runs";
    EXPECT_FALSE(fs::exists(fs::symlink_status(candidate_socket))) << c.name;
  }
}

}  // namespace
}  // namespace halvex::test_support
