/*
 * Checks how a gate's profile is assembled from a manifest and how the handler finds both the
 * manifest and the gate. Some tests call gate_profile_from_manifest with a path, which isolates
 * the joining and its failures; others go through call(), where the environment, the parameters
 * and the working directory decide. Environment and working directory belong to the whole process,
 * so two small guard classes change them and put them back as they go out of scope.
 */
#include "handlers/manifest/gate_profile.hpp"

#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::manifest_handlers {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Sets or clears one environment variable for the life of a test, restoring it afterwards.
class EnvOverride {
 public:
  // The old value is copied before set() runs, because the pointer from getenv may no longer hold
  // it after a change. An empty optional clears the variable, whereas an empty string sets it to
  // empty, and the tests tell the two apart.
  EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // When the variable was not set before, old_ is empty and this clears it again. Nested overrides
  // of one variable unwind correctly because the inner one is destroyed first.
  ~EnvOverride() { set(old_); }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Runs the test in `dir` and goes back afterwards.
class WorkingDirectory {
 public:
  // The old directory is recorded before the change. If the change throws, the object was never
  // built and there is nothing to undo.
  explicit WorkingDirectory(const fs::path& dir) : old_(fs::current_path()) {
    fs::current_path(dir);
  }
  // A guard local to a test ends before the fixture does, so the process has left the temporary
  // directory by the time dir_ is destroyed.
  ~WorkingDirectory() { fs::current_path(old_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path old_;
};

// The stream is a temporary, closed at the end of its statement, so the text is on file before
// anything reads it. An existing file is replaced, which lets a loop reuse one name.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Both variables are cleared for the length of each test, so values from the shell that runs the
// tests cannot change a result.
class GateProfile : public ::testing::Test {
 protected:
  std::string manifest(std::string_view name, std::string_view text) {
    write_file(dir_.path() / name, text);
    return dir_.file(name);
  }

  // Empty text becomes a null value, since bj::parse does not accept an empty document. Other text
  // must be valid JSON.
  base::Result<bj::value> call(std::string_view params) {
    boost::asio::io_context io;
    bj::value value = params.empty() ? bj::value(nullptr) : bj::parse(params);
    return test_support::run(io, handle_manifest_gate_profile({}, std::move(value)));
  }

  // Folds both outcomes into one string, so a single comparison covers them and an unexpected
  // failure shows its message.
  static std::string text(const base::Result<bj::value>& answer) {
    return answer ? bj::serialize(*answer) : "failure: " + answer.error().message();
  }

  test_support::TempDir dir_;
  EnvOverride manifest_env_{"HALVEX_ECOSYSTEM_MANIFEST", std::nullopt};
  EnvOverride gate_env_{"HALVEX_GATE_ID", std::nullopt};
};

// The gate lists own, ghost, plain, own, and the answer has four rows in that order: the repeated
// name is joined twice, and the unknown one becomes a row with an "error", still counted in
// repo_count. "own" keeps its branch "dev", while "plain" has none and takes "trunk" and "forgejo"
// from [sync]. The total of 40 is copied from [meta], not counted.
TEST_F(GateProfile, JoinsEachListedRepositoryWithItsEntry) {
  const std::string path = manifest("m.toml", R"(
[meta]
version = "3.1"
wave = 7
total_repos = 40
generated = "2026-01-01"
[sync]
forgejo_base_url = "https://forge"
forgejo_ssh = "ssh://forge"
forgejo_host = "forge"
default_source = "forgejo"
default_branch = "trunk"
[repos.own]
org = "o"
local_path = "/src/own"
vellix = "tower"
sync_priority = "1"
category = "core"
description = "d"
github_repo = "o/own"
forgejo_repo = "f/own"
default_branch = "dev"
sync_source = "github"
[repos.plain]
[gates.tower]
repos = ["own", "ghost", "plain", "own"]
)");
  EXPECT_EQ(text(gate_profile_from_manifest(path, "tower")),
            R"({"gate_id":"tower","generated":"2026-01-01","manifest_version":"3.1",)"
            R"("repo_count":4,"repos":[)"
            R"({"category":"core","default_branch":"dev","description":"d",)"
            R"("forgejo_repo":"f/own","github_repo":"o/own","local_path":"/src/own",)"
            R"("name":"own","org":"o","sync_priority":"1","sync_source":"github",)"
            R"("vellix":"tower"},)"
            R"({"error":"repo not found in manifest","name":"ghost"},)"
            R"({"category":"","default_branch":"trunk","description":"","forgejo_repo":"",)"
            R"("github_repo":"","local_path":"","name":"plain","org":"","sync_priority":"",)"
            R"("sync_source":"forgejo","vellix":""},)"
            R"({"category":"core","default_branch":"dev","description":"d",)"
            R"("forgejo_repo":"f/own","github_repo":"o/own","local_path":"/src/own",)"
            R"("name":"own","org":"o","sync_priority":"1","sync_source":"github",)"
            R"("vellix":"tower"}],)"
            R"("sync":{"forgejo_base_url":"https://forge","forgejo_host":"forge",)"
            R"("forgejo_ssh":"ssh://forge"},"total_repos_in_manifest":40,"wave":7})");
}

TEST_F(GateProfile, FallbacksOfBranchAndSource) {
  struct Case {
    std::string sync;  // the [sync] section, if any
    std::string branch, source, sync_member;
  };
  // The two fallbacks differ. Without a [sync] section the branch is "main" and the source
  // "github". With a section, its branch is taken even when empty, but an empty default source
  // still gives "github". The "sync" member is null only when the section is absent.
  const std::vector<Case> cases = {
      {"", "main", "github", "null"},
      {"[sync]\n", "", "github", R"({"forgejo_base_url":"","forgejo_host":"","forgejo_ssh":""})"},
      {"[sync]\ndefault_source = \"\"\ndefault_branch = \"\"\n", "", "github",
       R"({"forgejo_base_url":"","forgejo_host":"","forgejo_ssh":""})"},
  };
  for (const auto& c : cases) {
    const std::string path = manifest(
        "m.toml", "[meta]\nversion = \"1\"\n" + c.sync + "[repos.r]\n[gates.g]\nrepos = [\"r\"]\n");
    const auto answer = gate_profile_from_manifest(path, "g");
    ASSERT_TRUE(answer) << c.sync << answer.error().full();
    const auto& repo = answer->at("repos").at(0);
    EXPECT_EQ(repo.at("default_branch"), bj::value(c.branch.c_str())) << c.sync;
    EXPECT_EQ(repo.at("sync_source"), bj::value(c.source.c_str())) << c.sync;
    EXPECT_EQ(bj::serialize(answer->at("sync")), c.sync_member) << c.sync;
    EXPECT_EQ(answer->at("wave"), 0);
    EXPECT_EQ(answer->at("total_repos_in_manifest"), 0);
  }
}

TEST_F(GateProfile, Failures) {
  const std::string two_gates = manifest("two.toml",
                                         "[meta]\nversion = \"1\"\n[gates.alpha]\nrepos = []\n"
                                         "[gates.beta]\nrepos = []\n");
  // The message lists the gates in no fixed order, so either order of the two names passes.
  const auto missing = gate_profile_from_manifest(two_gates, "zeta");
  ASSERT_FALSE(missing);
  const std::string prefix = "gate 'zeta' not found in manifest (available: ";
  EXPECT_TRUE(missing.error().message() == prefix + R"(["alpha", "beta"]))" ||
              missing.error().message() == prefix + R"(["beta", "alpha"]))")
      << missing.error().message();

  // The files are written while this table is built. A gate name holding a quote is listed with
  // the quote escaped. The byte 0xff cannot occur in UTF-8, and such a file is reported as
  // unreadable rather than as a parse failure; a directory given as the path is reported in the
  // same way.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {manifest("none.toml", "[meta]\nversion = \"1\"\n"),
       "gate 'g' not found in manifest (available: [])"},
      {manifest("odd.toml", "[meta]\nversion = \"1\"\n[gates.\"a\\\"b\"]\nrepos = []\n"),
       R"(gate 'g' not found in manifest (available: ["a\"b"]))"},
      {manifest("nometa.toml", "[gates.g]\nrepos = []\n"),
       "failed to parse ecosystem_manifest.toml"},
      {manifest("bytes.toml", "[meta]\nversion = \"\xff\"\n"),
       "failed to read " + dir_.file("bytes.toml")},
      {dir_.path().string(), "failed to read " + dir_.path().string()},
  };
  for (const auto& [path, message] : cases) {
    const auto answer = gate_profile_from_manifest(path, "g");
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error().message(), message) << path;
  }
  // The reader's message stays beneath as the cause.
  EXPECT_EQ(gate_profile_from_manifest(dir_.file("nometa.toml"), "g").error().full(),
            "failed to parse ecosystem_manifest.toml: missing field `meta`");
}

TEST_F(GateProfile, TheEnvironmentNamesTheFileAndTheParamsTheGate) {
  const std::string from_env = manifest("env.toml",
                                        "[meta]\nversion = \"env\"\n[gates.e]\nrepos = []\n"
                                        "[gates.p]\nrepos = []\n[gates.\"\"]\nrepos = []\n");
  const std::string from_param =
      manifest("param.toml", "[meta]\nversion = \"param\"\n[gates.e]\nrepos = []\n");
  const std::string absent = dir_.file("absent.toml");
  // A bare member without braces, so the rows below can wrap it as an object.
  const std::string param_path = R"("manifest_path":")" + from_param + '"';
  struct Case {
    std::optional<std::string> manifest_env, gate_env;
    std::string params, expected;  // "version gate" or the failure
  };
  // For the file, the environment wins over the parameter as long as the file it names exists. For
  // the gate it is the reverse: a string gate_id wins, even an empty one, while a number or a
  // non-object value is ignored in favour of HALVEX_GATE_ID. An empty gate is looked up like any
  // other and found here because env.toml defines one. With neither resolved, the file's failure
  // is the one reported, so the file is looked for first.
  const std::vector<Case> cases = {
      {from_env, "e", "{" + param_path + "}", "env e"},
      {absent, "e", "{" + param_path + "}", "param e"},
      {absent, "e", R"({"gate_id":"p","manifest_path":")" + absent + "\"}",
       "failure: ecosystem_manifest.toml not found — set HALVEX_ECOSYSTEM_MANIFEST or pass "
       "manifest_path"},
      {from_env, "e", R"({"gate_id":"p"})", "env p"},
      {from_env, "e", R"({"gate_id":42})", "env e"},
      {from_env, "e", R"({"gate_id":""})", "env "},
      {from_env, "", "[1]", "env "},
      {from_env, std::nullopt, "",
       "failure: gate ID not resolved — set HALVEX_GATE_ID or pass gate_id param"},
      {std::nullopt, std::nullopt, "",
       "failure: ecosystem_manifest.toml not found — set HALVEX_ECOSYSTEM_MANIFEST or pass "
       "manifest_path"},
  };
  // The search upward from the working directory finds nothing from inside the temp directory.
  WorkingDirectory cwd(dir_.path());
  // The overrides end with each round, which returns both variables to the cleared state set by
  // the fixture.
  for (const auto& c : cases) {
    EnvOverride manifest_env("HALVEX_ECOSYSTEM_MANIFEST", c.manifest_env);
    EnvOverride gate_env("HALVEX_GATE_ID", c.gate_env);
    const auto answer = call(c.params);
    // The two files carry different versions, so a result such as "param e" tells which file was
    // read as well as which gate was used.
    const std::string got = answer ? std::string(answer->at("manifest_version").as_string()) + " " +
                                         std::string(answer->at("gate_id").as_string())
                                   : "failure: " + answer.error().message();
    EXPECT_EQ(got, c.expected) << c.params;
  }
}

// With the manifest variable cleared and no path passed, the handler has to search. The file sits
// under infra/brackmere in the temporary directory. From d1/.../d7 seven steps up reach that
// directory; from d8 seven steps end at d1, one short, so level 8 must fail.
TEST_F(GateProfile, TheSearchClimbsSevenDirectoriesAndNoMore) {
  write_file(dir_.path() / "infra/brackmere/ecosystem_manifest.toml",
             "[meta]\nversion = \"found\"\n[gates.g]\nrepos = []\n");
  fs::path deep = dir_.path();
  for (int level = 1; level <= 8; ++level) {
    deep /= "d" + std::to_string(level);
    fs::create_directories(deep);
    // Ends with the round, so the process is back in its earlier directory before the next level
    // is entered.
    WorkingDirectory cwd(deep);
    const auto answer = call(R"({"gate_id":"g"})");
    EXPECT_EQ(static_cast<bool>(answer), level <= 7) << level << " " << text(answer);
  }
  // No climb at all: the search also looks from the starting directory itself.
  WorkingDirectory cwd(dir_.path());
  const auto answer = call(R"({"gate_id":"g"})");
  ASSERT_TRUE(answer) << text(answer);
  EXPECT_EQ(answer->at("manifest_version"), "found");
}

}  // namespace
}  // namespace halvex::manifest_handlers
