/*
 * Checks handle_spring_status, which answers one entry for each name in kSpringVantles, joined
 * with the binary found on disk and the state of the managed vantle of that name. SpringSearchDir
 * steers the binary search through an environment variable and has to be alive while the handler
 * runs. The main test lays out executables, registers vantles with matching and near-matching
 * names, and then reads single entries through entry_of(). The second test shows the answer for
 * handlers left at their defaults.
 */
#include "handlers/lifecycle/spring_status.hpp"

#include "base/utc_time.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace halvex::lifecycle_handlers {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using lifecycle_manager::LifecycleState;

// Points the first vantle search directory at a directory of the test's own for one test.
class SpringSearchDir {
 public:
  explicit SpringSearchDir(const fs::path& dir) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer hold once the variable changes.
    if (const char* old = ::getenv("NORVANE_DUVIDAV_BIN")) old_ = old;
    ::setenv("NORVANE_DUVIDAV_BIN", dir.c_str(), 1);
  }
  ~SpringSearchDir() {
    // An empty optional means the variable was not set at all, which is kept apart from a variable
    // set to an empty string.
    if (old_) {
      ::setenv("NORVANE_DUVIDAV_BIN", old_->c_str(), 1);
    } else {
      ::unsetenv("NORVANE_DUVIDAV_BIN");
    }
  }

 private:
  std::optional<std::string> old_;
};

void write_executable(const fs::path& path) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the content is on file before the
  // permissions are replaced with owner read, write and execute.
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, fs::perms::owner_all);
}

bj::value spring_status(const LifecycleHandlers& handlers) {
  boost::asio::io_context io;
  // The array is passed on purpose: the handler is expected to answer whatever the parameters are.
  auto answer = test_support::run(io, handle_spring_status(handlers, bj::parse("[1]")));
  EXPECT_TRUE(answer);
  return answer ? *answer : bj::value();
}

// Returns a reference into `answer`, so the answer must outlive it. A missing name throws, which
// ends the test there.
const bj::object& entry_of(const bj::value& answer, std::string_view name) {
  for (const bj::value& entry : answer.at("vantles").as_array()) {
    if (entry.at("name").as_string() == name) return entry.as_object();
  }
  throw std::runtime_error("no entry " + std::string(name));
}

TEST(SpringStatus, ReportsTheKnownSiblingsWithTheirBinariesAndStates) {
  test_support::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  // The musl build wins over a plain file in the same directory; a directory named like the
  // vantle is not its executable.
  write_executable(bin / "ferrox_x86_64_linux_musl" / "ferrox");
  write_executable(bin / "ferrox");
  fs::create_directories(bin / "grubwick_x86_64_linux" / "grubwick");
  // Declared after the temporary directory and so destroyed before it: the variable is restored
  // while the directory still exists.
  SpringSearchDir search(bin);

  LifecycleHandlers handlers;
  handlers.lifecycle = lifecycle_manager::LifecycleManager::make("f1");
  // The registrations below go straight to the manager, not through the register handler, and
  // leave this 7 as it is.
  handlers.topology_version->store(7);
  handlers.workloads = [] { return WorkloadCounts{3, 2}; };
  handlers.lifecycle.register_vantle("ferrox", "/s/ferrox.sock", std::nullopt, std::nullopt);
  neural_graph::GraphNode node;
  node.id = "lyrion";
  node.capabilities = {"discovery.query", "crypto.encrypt"};
  handlers.lifecycle.register_vantle("lyrion", "/s/lyrion.sock", std::nullopt, node);
  handlers.lifecycle.register_vantle("Corlath", "/s/corlath.sock", std::nullopt, std::nullopt);
  handlers.lifecycle.register_vantle("stranger", "/s/stranger.sock", std::nullopt, std::nullopt);
  handlers.lifecycle.vantles()->write([](auto& map) {
    map.at("lyrion").state = LifecycleState::Active{base::now_utc(), base::now_utc()};
    map.at("Corlath").state = LifecycleState::Active{base::now_utc(), base::now_utc()};
  });

  // The record's own check time was taken earlier, in the write above. Since the reported
  // last_health_check must lie between `before` and `after`, it is the time of the answer and not
  // the recorded one.
  const base::UtcTime before = base::now_utc();
  const bj::value answer = spring_status(handlers);
  const base::UtcTime after = base::now_utc();
  const bj::array& vantles = answer.at("vantles").as_array();
  ASSERT_EQ(vantles.size(), kSpringVantles.size());
  // The entries follow the order of kSpringVantles, and a sibling that is not managed has its
  // entry too.
  for (std::size_t i = 0; i < kSpringVantles.size(); ++i) {
    EXPECT_EQ(vantles[i].at("name").as_string(), kSpringVantles[i]);
  }
  EXPECT_EQ(vantles.front().at("name"), "ferrox");
  EXPECT_EQ(vantles.back().at("name"), "istrek");
  EXPECT_EQ(answer.at("topology_version"), 7);
  EXPECT_EQ(answer.at("workload_count"), 3);
  EXPECT_EQ(answer.at("workloads_running"), 2);

  EXPECT_EQ(bj::serialize(entry_of(answer, "ferrox")),
            R"({"binary_available":true,"binary_path":")" +
                (bin / "ferrox_x86_64_linux_musl" / "ferrox").string() +
                R"(","capabilities":[],"display_name":"FerRox","last_health_check":null,)"
                R"("name":"ferrox","runtime_state":"incubating"})");

  const bj::object& lyrion = entry_of(answer, "lyrion");
  EXPECT_EQ(bj::serialize(lyrion.at("capabilities")), R"(["discovery.query","crypto.encrypt"])");
  EXPECT_EQ(lyrion.at("runtime_state"), "active");
  const std::string checked(lyrion.at("last_health_check").as_string());
  ASSERT_TRUE(checked.ends_with("+00:00")) << checked;
  const auto parsed = base::parse_rfc3339(checked);
  ASSERT_TRUE(parsed) << checked;
  // The text must keep fractions of a second: a time cut to whole seconds could fall below
  // `before`.
  EXPECT_GE(*parsed, before);
  EXPECT_LE(*parsed, after);

  // Names match byte for byte: the managed "Corlath" is not the sibling.
  const bj::object& corlath = entry_of(answer, "corlath");
  // An unmanaged sibling has null for its state, whereas a managed one that is not active, like
  // ferrox, has a state but a null check time.
  EXPECT_EQ(corlath.at("runtime_state"), nullptr);
  EXPECT_EQ(corlath.at("last_health_check"), nullptr);
  // A directory is not an executable (a later search directory may still hold one).
  EXPECT_NE(entry_of(answer, "grubwick").at("binary_path"),
            (bin / "grubwick_x86_64_linux" / "grubwick").c_str());
  EXPECT_EQ(bj::serialize(answer).find("stranger"), std::string::npos);
}

TEST(SpringStatus, WithoutAnExecutionTableThereAreNoWorkloads) {
  LifecycleHandlers handlers;
  const bj::value answer = spring_status(handlers);
  EXPECT_EQ(answer.at("workload_count"), 0);
  EXPECT_EQ(answer.at("workloads_running"), 0);
  EXPECT_EQ(answer.at("topology_version"), 1);
}

}  // namespace
}  // namespace halvex::lifecycle_handlers
