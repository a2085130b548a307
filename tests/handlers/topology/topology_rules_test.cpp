// The rules behind the topology reports: which socket files are vantles of the family, the pid
// beside a socket, id equality and the connections, what the gate senses, and the counts of the
// metrics.

#include "handlers/topology/topology_handlers.hpp"

#include "base/json/write.hpp"
#include "host/system_inventory.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace halvex::topology_handlers {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

TEST(VantleSocketNames, FamilyMarkerAnywhereAndSockEnding) {
  struct Case {
    std::string file_name;
    std::string family;
    std::optional<VantleSocketNames> expected;
  };
  const Case cases[] = {
      {"alpha-fam1.sock", "fam1", VantleSocketNames{"alpha", "alpha-fam1"}},
      {"alpha-beta-fam1.sock", "fam1", VantleSocketNames{"alpha", "alpha-beta-fam1"}},
      // The marker is a substring test, not a suffix test.
      {"alpha-fam10.sock", "fam1", VantleSocketNames{"alpha", "alpha-fam10"}},
      {"alpha-fam1.tarpc.sock", "fam1", VantleSocketNames{"alpha", "alpha-fam1.tarpc"}},
      // Every trailing ".sock" leaves the id.
      {"alpha-f1.sock.sock", "f1", VantleSocketNames{"alpha", "alpha-f1"}},
      {"alpha-fam1.sock.bak", "fam1", std::nullopt},
      {"alpha-fam2.sock", "fam1", std::nullopt},
      {"alpha.sock", "fam1", std::nullopt},
      {"alpha-fam1.SOCK", "fam1", std::nullopt},
      // Without a family the marker is "-" alone.
      {"a-b.sock", "", VantleSocketNames{"a", "a-b"}},
      {"ab.sock", "", std::nullopt},
      {".sock", "", std::nullopt},
      {"-.sock", "", VantleSocketNames{"", "-"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vantle_socket_names(c.file_name, c.family), c.expected)
        << c.file_name << " / " << c.family;
  }
}

TEST(SocketPidFile, UnsignedThirtyTwoBitNumberBesideTheSocket) {
  struct Case {
    std::optional<std::string> text;  // none: no pid file
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"731\n", 731u},
      {" +42 ", 42u},
      {"\t4242 \r\n", 4242u},
      {"4294967295", 4294967295u},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++4", std::nullopt},
      {"1 2", std::nullopt},
      {"4294967296", std::nullopt},
      {std::string("7\xff"), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    if (c.text) std::ofstream(dir.path() / "alpha-fam1.pid", std::ios::binary) << *c.text;
    EXPECT_EQ(read_socket_pid_file(dir.path(), "alpha-fam1.sock"), c.expected)
        << c.text.value_or("<missing>");
  }
  // Every ".sock" of the name becomes ".pid", not only the ending.
  test_support::TempDir dir;
  std::ofstream(dir.path() / "alpha-f1.pid.pid") << "5\n";
  std::ofstream(dir.path() / "a.pid-f1.pid") << "6\n";
  EXPECT_EQ(read_socket_pid_file(dir.path(), "alpha-f1.sock.sock"), 5u);
  EXPECT_EQ(read_socket_pid_file(dir.path(), "a.sock-f1.sock"), 6u);
}

// Anyone who can write the socket directory can put something else where a pid file goes: it
// gives no pid, at once, and is never followed through a link.
TEST(SocketPidFile, WhatIsNotASmallRegularFileGivesNoPid) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> lay_out;
  } cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"link to a pid file",
       [](const fs::path& p) {
         std::ofstream(p.parent_path() / "elsewhere") << "731\n";
         fs::create_symlink(p.parent_path() / "elsewhere", p);
       }},
      {"over its cap",
       [](const fs::path& p) { std::ofstream(p) << "731" << std::string(64 * 1024, ' '); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    c.lay_out(dir.path() / "alpha-fam1.pid");
    EXPECT_EQ(read_socket_pid_file(dir.path(), "alpha-fam1.sock"), std::nullopt);
  }
}

TEST(TopologyIds, JsonEqualityKeepsFloatsAndIntegersApart) {
  struct Case {
    bj::value a, b;
    bool equal;
  };
  const Case cases[] = {
      {bj::value(std::int64_t{1}), bj::value(std::uint64_t{1}), true},
      {bj::value(std::int64_t{1}), bj::value(1.0), false},
      {bj::value(1.0), bj::value(1.0), true},
      {bj::value("1"), bj::value(std::int64_t{1}), false},
      {bj::value(std::int64_t{-1}), bj::value(std::uint64_t{18446744073709551615ull}), false},
      {nullptr, nullptr, true},
      {nullptr, bj::value(false), false},
      {bj::parse(R"(["a",[1]])"), bj::parse(R"(["a",[1]])"), true},
      {bj::parse(R"(["a",[1]])"), bj::parse(R"(["a",[1.0]])"), false},
      {bj::parse(R"({"x":1,"y":"z"})"), bj::parse(R"({"y":"z","x":1})"), true},
      {bj::parse(R"({"x":1})"), bj::parse(R"({"x":1,"y":null})"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_ids_equal(c.a, c.b), c.equal)
        << bj::serialize(c.a) << " vs " << bj::serialize(c.b);
    EXPECT_EQ(json_ids_equal(c.b, c.a), c.equal)
        << bj::serialize(c.b) << " vs " << bj::serialize(c.a);
  }
}

TEST(TopologyConnections, DiscoveryToEverySecurityVantleOfAnotherId) {
  struct Case {
    const char* records;
    const char* rows;  // [from, to] pairs
  };
  const Case cases[] = {
      {R"([])", R"([])"},
      {R"([{"id":"a","capabilities":["discovery"]}])", R"([])"},
      // A vantle offering both meets itself: no row.
      {R"([{"id":"a","capabilities":["discovery","security"]}])", R"([])"},
      {R"([{"id":"d1","capabilities":["discovery"]},{"id":"s1","capabilities":["security"]},
           {"id":"d2","capabilities":["discovery"]},{"id":"s2","capabilities":["security"]}])",
       R"([["d1","s1"],["d1","s2"],["d2","s1"],["d2","s2"]])"},
      // Missing ids are null: two of them never connect, one against a string does.
      {R"([{"capabilities":["discovery"]},{"capabilities":["security"]},
           {"id":"s","capabilities":["security"]}])",
       R"([[null,"s"]])"},
      {R"([{"id":1,"capabilities":["discovery"]},{"id":1.0,"capabilities":["security"]},
           {"id":"1","capabilities":["security"]},{"id":1,"capabilities":["security"]}])",
       R"([[1,1.0],[1,"1"]])"},
      // Capabilities not an array, another case, a blank: not a security vantle.
      {R"([{"id":"d","capabilities":["discovery"]},{"id":"x","capabilities":"security"},
           {"id":"y","capabilities":["Security","security "]},"not an object"])",
       R"([])"},
      // The same vantle listed twice pairs with the security vantle twice.
      {R"([{"id":"d","capabilities":["discovery"]},{"id":"d","capabilities":["discovery"]},
           {"id":"s","capabilities":[7,"security"]}])",
       R"([["d","s"],["d","s"]])"},
      // Runs of one id among the security vantles: a discovery vantle of that id passes over
      // each run, and one of another id meets every member of it; 1 and 1 unsigned are one id.
      {R"([{"id":"a","capabilities":["security"]},{"id":"a","capabilities":["security"]},
           {"id":"b","capabilities":["security"]},{"id":"a","capabilities":["security"]},
           {"id":1,"capabilities":["security"]},{"id":18446744073709551615,"capabilities":["security"]},
           {"id":"a","capabilities":["discovery"]},{"id":1,"capabilities":["discovery"]},
           {"id":"b","capabilities":["discovery","security"]}])",
       R"([["a","b"],["a",1],["a",18446744073709551615],["a","b"],
           [1,"a"],[1,"a"],[1,"b"],[1,"a"],[1,18446744073709551615],[1,"b"],
           ["b","a"],["b","a"],["b","a"],["b",1],["b",18446744073709551615]])"},
      // Objects are one id whatever the order of their members; -0.0 and 0.0 are one id.
      {R"([{"id":{"a":1,"b":[1]},"capabilities":["discovery"]},
           {"id":{"b":[1],"a":1},"capabilities":["security"]},
           {"id":{"a":1.0,"b":[1]},"capabilities":["security"]},
           {"id":-0.0,"capabilities":["discovery"]},{"id":0.0,"capabilities":["security"]}])",
       R"([[{"a":1,"b":[1]},{"a":1.0,"b":[1]}],[{"a":1,"b":[1]},0.0],
           [-0.0,{"b":[1],"a":1}],[-0.0,{"a":1.0,"b":[1]}]])"},
  };
  for (const auto& c : cases) {
    const auto connections = build_topology_connections(bj::parse(c.records).as_array());
    EXPECT_FALSE(connections.truncated) << c.records;
    // With no room at all, every row is counted as left out, by the same rule of which ids meet.
    const auto none = build_topology_connections(bj::parse(c.records).as_array(), {.rows = 0});
    EXPECT_EQ(none.omitted, connections.rows.size()) << c.records;
    bj::array pairs;
    for (const auto& row : connections.rows) {
      const auto& object = row.as_object();
      EXPECT_EQ(object.size(), 4u);
      EXPECT_EQ(object.at("connection_type"), "security-provider");
      EXPECT_TRUE(object.at("latency_ms").is_null());
      pairs.push_back(bj::array{object.at("from"), object.at("to")});
    }
    // Serialized, so that 1 and 1.0 show apart.
    EXPECT_EQ(bj::serialize(pairs), bj::serialize(bj::parse(c.rows))) << c.records;
  }
  const auto row = build_topology_connections(
      bj::parse(
          R"([{"id":"a","capabilities":["discovery"]},{"id":"b","capabilities":["security"]}])")
          .as_array());
  EXPECT_EQ(bj::serialize(row.rows),
            R"([{"connection_type":"security-provider","from":"a","latency_ms":null,"to":"b"}])");
}

// Past the bound of a reply the rows kept are the first ones, and the answer says rows were left
// out; exactly at the bound nothing is left out. Ids count by their bytes, or by their JSON text.
TEST(TopologyConnections, TheFirstRowsUpToTheBoundAndAMarkPastIt) {
  // d1 and d2 each meet s1, s2, s3: six rows of two-byte ids, four bytes each.
  const auto records = bj::parse(
      R"([{"id":"d1","capabilities":["discovery"]},{"id":"d2","capabilities":["discovery"]},
          {"id":"s1","capabilities":["security"]},{"id":"s2","capabilities":["security"]},
          {"id":"s3","capabilities":["security"]}])");
  struct Case {
    ConnectionBound bound;
    std::size_t rows;
    bool truncated;
  };
  const Case cases[] = {
      {{.rows = 6, .id_bytes = 24}, 6, false},  {{.rows = 5, .id_bytes = 100}, 5, true},
      {{.rows = 100, .id_bytes = 23}, 5, true}, {{.rows = 100, .id_bytes = 3}, 0, true},
      {{.rows = 0, .id_bytes = 100}, 0, true},
  };
  const auto all = build_topology_connections(records.as_array());
  ASSERT_EQ(all.rows.size(), 6u);
  for (const auto& c : cases) {
    const auto kept = build_topology_connections(records.as_array(), c.bound);
    EXPECT_EQ(kept.truncated, c.truncated) << c.bound.rows << " " << c.bound.id_bytes;
    EXPECT_EQ(kept.omitted, 6 - c.rows) << c.bound.rows << " " << c.bound.id_bytes;
    ASSERT_EQ(kept.rows.size(), c.rows) << c.bound.rows << " " << c.bound.id_bytes;
    for (std::size_t i = 0; i < c.rows; ++i) EXPECT_EQ(kept.rows[i], all.rows[i]);
  }
  // An id that is no text counts as its JSON text: [1,2] is five bytes.
  const auto arrays = bj::parse(
      R"([{"id":[1,2],"capabilities":["discovery"]},{"id":"s","capabilities":["security"]}])");
  EXPECT_FALSE(build_topology_connections(arrays.as_array(), {.rows = 9, .id_bytes = 6}).truncated);
  EXPECT_TRUE(build_topology_connections(arrays.as_array(), {.rows = 9, .id_bytes = 5}).truncated);
}

TEST(Proprioception, FiguresFollowTheSensesOffered) {
  struct Case {
    const char* entries;
    double percentage;
    const char* status;
    double confidence;
  };
  const Case cases[] = {
      {R"([])", 0.0, "critical", 0.0},
      {R"([{"capabilities":["compute"]}])", 33.33333333333333, "critical", 16.666666666666664},
      {R"([{"capabilities":["security","discovery"]}])", 66.66666666666666, "degraded",
       33.33333333333333},
      {R"([{"capabilities":["security"]},{"capabilities":["compute"]}])", 66.66666666666666,
       "degraded", 33.33333333333333},
      {R"([{"capabilities":["security","discovery","compute"]}])", 100.0, "healthy", 100.0},
      // A known kind counts by its default list; the kind's name is case-sensitive.
      {R"([{"vantle_type":"ferrox","capabilities":[]}])", 33.33333333333333, "critical",
       16.666666666666664},
      {R"([{"vantle_type":"Security","capabilities":[]}])", 0.0, "critical", 0.0},
      {R"([{"vantle_type":"discovery"}])", 33.33333333333333, "critical", 16.666666666666664},
  };
  for (const auto& c : cases) {
    const auto entries = bj::parse(c.entries).as_array();
    const auto report = proprioception_report(entries, "fam1", base::UtcTime{}, base::UtcTime{});
    EXPECT_EQ(report.at("health").at("percentage").as_double(), c.percentage) << c.entries;
    EXPECT_EQ(report.at("health").at("status"), c.status) << c.entries;
    EXPECT_EQ(report.at("confidence").as_double(), c.confidence) << c.entries;
    const bool known = !entries.empty();
    EXPECT_EQ(report.at("self_awareness").at("can_coordinate"), known) << c.entries;
    EXPECT_EQ(report.at("sensory").at("active_sockets").as_uint64(), entries.size());
  }
  // Two vantles coordinate; deploying and executing graphs are always possible.
  const auto two = bj::parse(R"([{"capabilities":["security"]},{"capabilities":["discovery"]}])");
  const auto report =
      proprioception_report(two.as_array(), "fam1", base::UtcTime{}, base::UtcTime{});
  EXPECT_EQ(bj::serialize(report.at("motor")),
            R"({"can_coordinate_vantles":true,"can_deploy":true,"can_execute_graphs":true})");
  EXPECT_EQ(bj::serialize(report.at("self_awareness")),
            R"({"can_coordinate":true,"has_compute":false,"has_discovery":true,)"
            R"("has_security":true,"knows_about":2})");
  // Written in the shortest form that reads back exactly.
  const std::string text = ::halvex::json::to_text(report);
  EXPECT_NE(text.find(R"("percentage":66.66666666666666)"), std::string::npos) << text;
}

TEST(TopologyMetrics, GraphFilesAndSystemFigures) {
  test_support::TempDir dir;
  for (const char* name : {"a.toml", "b.TOML", ".toml", "c.toml.bak", "e.yaml"}) {
    std::ofstream(dir.path() / name) << "x";
  }
  fs::create_directory(dir.path() / "d.toml");
  fs::create_directories(dir.path() / "sub" / "f.toml");
  EXPECT_EQ(count_graph_files(dir.path()), 2u);  // a.toml and the directory d.toml
  EXPECT_EQ(count_graph_files(dir.path() / "missing"), 0u);

  constexpr std::uint64_t kKb = 1024;
  const auto figures = system_figures(12.5, {16384000 * kKb, 12288000 * kKb}, 42);
  EXPECT_EQ(figures.at("memory_total_mb").as_uint64(), 16000u);
  EXPECT_EQ(figures.at("memory_used_mb").as_uint64(), 12000u);
  EXPECT_EQ(figures.at("memory_percent").as_double(), 75.0);
  EXPECT_EQ(figures.at("cpu_percent").as_double(), 12.5);
  EXPECT_EQ(figures.at("uptime_seconds").as_uint64(), 42u);
  // Remainders are dropped; the percentage comes from the bytes.
  const auto small = system_figures(0.0, {800 * kKb, 600 * kKb}, 0);
  EXPECT_EQ(small.at("memory_total_mb").as_uint64(), 0u);
  EXPECT_EQ(small.at("memory_used_mb").as_uint64(), 0u);
  EXPECT_EQ(small.at("memory_percent").as_double(), 75.0);
  EXPECT_EQ(system_figures(0.0, {0, 0}, 0).at("memory_percent").as_double(), 0.0);
}

TEST(TopologyMetrics, CpuShareBetweenTwoReadings) {
  struct Case {
    host::CpuTimes first, second;
    double percent;
  };
  const Case cases[] = {
      {{100, 80}, {200, 130}, 50.0},
      {{100, 80}, {100, 90}, 0.0},    // the total did not grow
      {{100, 80}, {200, 70}, 100.0},  // idle went backwards
      {{0, 0}, {100, 75}, 25.0},      // a failed first reading counts as zeros
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(host::cpu_busy_fraction(c.first, c.second) * 100.0, c.percent)
        << c.second.total << " " << c.second.idle;
  }
}

}  // namespace
}  // namespace halvex::topology_handlers
