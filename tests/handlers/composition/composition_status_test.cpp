/*
 * Checks the status answer in layers: the pure functions that judge pipelines and shape the
 * resource figures, then the handler that combines them with live state, then the sampling of the
 * host itself. Records are built by hand for the pure part, so states and metrics can be chosen
 * freely. The handler and the sampler read from a temporary directory used as the host's root,
 * where a test decides which information files exist. Most expectations are serialized JSON, so
 * the order of members and the number format are checked too.
 */
#include "handlers/composition/composition_status.hpp"

#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace halvex::composition_handlers {
namespace {

namespace bj = boost::json;
using lifecycle_manager::LifecycleState;
using lifecycle_manager::ManagedVantle;

// A record as the manager would hold it; no capabilities: registered without a deployment node.
ManagedVantle status_record(const std::string& name, std::vector<std::string> capabilities,
                            bool active = true) {
  ManagedVantle vantle;
  vantle.name = name;
  // An empty list leaves deployment_node unset and does not create a node with no capabilities.
  // The status answer shows such a vantle with an empty capabilities array.
  if (!capabilities.empty()) {
    vantle.deployment_node.emplace();
    vantle.deployment_node->id = name;
    vantle.deployment_node->capabilities = std::move(capabilities);
  }
  if (active) {
    vantle.state = LifecycleState::Active{base::now_utc(), base::now_utc()};
  } else {
    // Any state other than active would do for the pipeline rows; degraded is used so that a
    // vantle that still has its capabilities is seen to contribute none of them.
    vantle.state = LifecycleState::Degraded{base::now_utc(), "probe failed", 0};
  }
  return vantle;
}

// A capability counts by its prefix, and several prefixes can feed one flag: storage. and content.
// give storage, spine. and anchor. give ledger, braid. and provenance. give attribution. Content
// is ready when storage, dag, ledger and attribution all hold, whichever vantles supply them;
// compute is ready on dispatch alone.
TEST(CompositionStatus, JudgesThePipelinesOverEveryActiveVantle) {
  struct Case {
    std::vector<ManagedVantle> vantles;
    std::string pipelines;
  };
  // The baseline with each flag false. Both pipelines are still present in it, so a reader of the
  // answer need not test for missing members.
  const std::string nothing =
      R"({"compute":{"dispatch":false,"gpu":false,"ready":false,"shader":false},)"
      R"("content":{"attribution":false,"dag":false,"ledger":false,"ready":false,"storage":false}})";
  const std::vector<Case> cases = {
      {{}, nothing},
      {{status_record("a", {})}, nothing},
      {{status_record("a", {"storage.put", "dag.create_session", "spine.append", "braid.create"})},
       R"({"compute":{"dispatch":false,"gpu":false,"ready":false,"shader":false},)"
       R"("content":{"attribution":true,"dag":true,"ledger":true,"ready":true,"storage":true}})"},
      // The same vantle degraded serves nothing.
      {{status_record("a", {"storage.put", "dag.create_session", "spine.append", "braid.create"},
                      false)},
       nothing},
      // Four vantles, one domain each, make the content pipeline together.
      {{status_record("a", {"storage.put"}), status_record("b", {"dag.create_session"}),
        status_record("c", {"spine.append"}), status_record("d", {"provenance.begin"})},
       R"({"compute":{"dispatch":false,"gpu":false,"ready":false,"shader":false},)"
       R"("content":{"attribution":true,"dag":true,"ledger":true,"ready":true,"storage":true}})"},
      // The dot belongs to the prefix, and case matters.
      {{status_record("a", {"storage", "Storage.put", "dag", "compute"})}, nothing},
      {{status_record("a", {"content.fetch", "anchor.x"})},
       R"({"compute":{"dispatch":false,"gpu":false,"ready":false,"shader":false},)"
       R"("content":{"attribution":false,"dag":false,"ledger":true,"ready":false,"storage":true}})"},
      // Dispatch alone makes compute ready; shaders and GPU maths do not.
      {{status_record("a", {"compute.dispatch"})},
       R"({"compute":{"dispatch":true,"gpu":false,"ready":true,"shader":false},)"
       R"("content":{"attribution":false,"dag":false,"ledger":false,"ready":false,"storage":false}})"},
      {{status_record("a", {"shader.compile", "math.softmax"})},
       R"({"compute":{"dispatch":false,"gpu":true,"ready":false,"shader":true},)"
       R"("content":{"attribution":false,"dag":false,"ledger":false,"ready":false,"storage":false}})"},
      {{status_record("a", {"compile.x", "gpu.y"}), status_record("b", {"compute.z"}, false)},
       R"({"compute":{"dispatch":false,"gpu":true,"ready":false,"shader":true},)"
       R"("content":{"attribution":false,"dag":false,"ledger":false,"ready":false,"storage":false}})"},
  };
  for (const Case& c : cases) {
    // The pressure and the topology version do not matter to the pipelines, so an empty object and
    // 1 are passed for them.
    const bj::object answer = composition_status_answer(c.vantles, {}, 1);
    EXPECT_EQ(bj::serialize(answer.at("pipelines")), c.pipelines)
        << bj::serialize(answer.at("vantle_health"));
  }
}

// Three vantles in three states: total_vantles counts all of them, while active_users is 1 for
// lyrion alone. The degraded corlath keeps its capabilities in the list although they leave
// storage and dag false, and the entries come in the order given.
TEST(CompositionStatus, ListsEachVantleWithItsStateFiguresAndCapabilities) {
  ManagedVantle degraded = status_record("corlath", {"storage.put", "dag.x"}, false);
  // Three different figures, 12, 3 and 2, so that two fields mixed up in the answer would show.
  degraded.metrics.last_health_latency_ms = 12;
  degraded.metrics.health_failures = 3;
  degraded.metrics.resurrection_count = 2;
  ManagedVantle incubating;
  incubating.name = "ferrox";
  incubating.state = LifecycleState::Incubating{base::now_utc(), 30000};
  bj::object pressure;
  // A quarter has an exact binary form, so its text is predictable; Boost.JSON writes it as
  // 2.5E-1.
  pressure["cpu"] = 0.25;
  const bj::object answer =
      composition_status_answer({degraded, incubating, status_record("lyrion", {})}, pressure, 7);
  EXPECT_EQ(bj::serialize(answer),
            R"({"active_users":1,"pipelines":{"compute":{"dispatch":false,"gpu":false,)"
            R"("ready":false,"shader":false},"content":{"attribution":false,"dag":false,)"
            R"("ledger":false,"ready":false,"storage":false}},"resource_pressure":{"cpu":2.5E-1},)"
            R"("topology_version":7,"total_vantles":3,"vantle_health":[)"
            R"({"capabilities":["storage.put","dag.x"],"failures":3,"latency_ms":12,)"
            R"("name":"corlath","resurrection_count":2,"state":"degraded"},)"
            R"({"capabilities":[],"failures":0,"latency_ms":0,"name":"ferrox",)"
            R"("resurrection_count":0,"state":"incubating"},)"
            R"({"capabilities":[],"failures":0,"latency_ms":0,"name":"lyrion",)"
            R"("resurrection_count":0,"state":"active"}]})");
}

// JSON has no form for NaN or infinity, so such a fraction becomes null and the others stay. A
// failed sample keeps the three members as null and adds the error, so the shape stays the same
// for a reader.
TEST(CompositionStatus, ShowsOnlyFiniteFractionsAndAFailedSampleAsItsError) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The fractions are given in the order cpu, memory, disk but come out as cpu, disk, memory: 0.5,
  // 0.25, 0.0 reads cpu 5E-1, disk 0E0, memory 2.5E-1.
  const std::vector<std::pair<base::Result<ResourceMetrics>, std::string>> cases = {
      {ResourceMetrics{0.5, 0.25, 0.0, {}}, R"({"cpu":5E-1,"disk":0E0,"memory":2.5E-1})"},
      {ResourceMetrics{1.0, nan, 0.5, {}}, R"({"cpu":1E0,"disk":5E-1,"memory":null})"},
      {ResourceMetrics{0.0, inf, -inf, {}}, R"({"cpu":0E0,"disk":null,"memory":null})"},
      {base::ErrorChain::because("Cannot read /proc/stat"),
       R"({"cpu":null,"disk":null,"error":"Internal error: Cannot read /proc/stat","memory":null})"},
  };
  for (const auto& [sample, expected] : cases) {
    EXPECT_EQ(bj::serialize(resource_pressure(sample)), expected);
  }
}

// A host that cannot be sampled must not fail the whole request. The vantle list, the counts and
// the topology version are still answered, and the trouble shows only inside resource_pressure.
TEST(CompositionStatus, AnUnreadableCpuCounterDegradesOnlyThePressure) {
  test_support::TempDir root;  // no proc/stat under it
  CompositionHandlers handlers;
  handlers.lifecycle = lifecycle_manager::LifecycleManager::make("f1");
  handlers.lifecycle.register_vantle("ferrox", "/nonexistent/halvex-test.sock", std::nullopt,
                                     std::nullopt);
  handlers.topology_version->store(4);
  // Points the sampler at the empty directory, so the result does not depend on the machine that
  // runs the test.
  handlers.host_root = root.path();
  boost::asio::io_context io;
  // The params are an array and not an object, and the request is answered all the same.
  const auto answer = test_support::run(io, handle_composition_status(handlers, bj::array{1}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(bj::serialize(answer->at("resource_pressure")),
            R"({"cpu":null,"disk":null,"error":"Internal error: Cannot read /proc/stat",)"
            R"("memory":null})");
  EXPECT_EQ(answer->at("total_vantles"), 1u);
  // The one vantle was registered and not activated, so it counts in the total but not here.
  EXPECT_EQ(answer->at("active_users"), 0u);
  EXPECT_EQ(answer->at("topology_version"), 4u);
  EXPECT_EQ(answer->at("vantle_health").at(0).at("state"), "incubating");
}

// Writes `text` to <root>/<name>, creating the folders.
void write_host_file(const std::filesystem::path& root, const std::string& name,
                     const std::string& text) {
  // Creating folders that already exist is no error, so a second file can go into proc without a
  // check.
  std::filesystem::create_directories((root / name).parent_path());
  // The stream is a temporary and closes at the end of the statement, so the text is on file
  // before a caller starts to sample.
  std::ofstream(root / name) << text;
}

// The information files differ in weight. Without proc/mounts the sample fails as a whole; without
// proc/meminfo memory is taken as 0.5, and without proc/net/dev the throughput keeps its default
// value.
TEST(CompositionStatus, SamplesTheHostFromItsInformationFiles) {
  test_support::TempDir root;
  // Counters that do not move, no meminfo, no net/dev.
  write_host_file(root.path(), "proc/stat", "cpu 10 0 10 80\ncpu0 10 0 10 80\n");
  boost::asio::io_context io;
  const auto no_mounts = test_support::run(io, collect_resource_metrics(root.path()));
  ASSERT_FALSE(no_mounts);
  // rfind with position 0 tests for a prefix. What follows it is left open, as the reason is not
  // part of what is checked.
  EXPECT_EQ(no_mounts.error().message().rfind("Failed to read /proc/mounts: ", 0), 0u)
      << no_mounts.error().message();

  write_host_file(root.path(), "proc/mounts", "tmpfs / tmpfs rw 0 0\n");
  // An io_context that has run out of work stays stopped until it is restarted, so the second
  // sample gets its own.
  boost::asio::io_context io2;
  const auto sample = test_support::run(io2, collect_resource_metrics(root.path()));
  ASSERT_TRUE(sample) << sample.error().message();
  // The counters read the same each time, so there is no change to measure and the usage is 0.
  // Taken from one reading, 20 busy of 100 would have given 0.2.
  EXPECT_EQ(sample->cpu_usage, 0.0);
  EXPECT_EQ(sample->memory_usage, 0.5);
  // The disk figure is not fixed by the files written here, so only its range as a fraction is
  // checked.
  EXPECT_GE(sample->disk_usage, 0.0);
  EXPECT_LE(sample->disk_usage, 1.0);
  EXPECT_EQ(sample->network_throughput, host::NetworkThroughput{});
}

}  // namespace
}  // namespace halvex::composition_handlers
