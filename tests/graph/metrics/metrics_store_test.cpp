#include "graph/metrics/metrics_store.hpp"
#include "graph/metrics/shared_metrics_store.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace halvex::metrics {
namespace {

using test_support::TempDir;

base::UtcTime at(std::string_view text) { return base::parse_rfc3339(text).value(); }

// Every key and value of the "metrics" table, read with LMDB itself once the store's handle is
// gone (LMDB must not hold one file open twice in a process).
std::map<std::string, std::string> table_rows(const std::filesystem::path& path) {
  std::map<std::string, std::string> rows;
  MDB_env* env = nullptr;
  EXPECT_EQ(mdb_env_create(&env), MDB_SUCCESS);
  mdb_env_set_maxdbs(env, 1);
  EXPECT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0600), MDB_SUCCESS);
  MDB_txn* txn = nullptr;
  EXPECT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), MDB_SUCCESS);
  MDB_dbi dbi = 0;
  EXPECT_EQ(mdb_dbi_open(txn, "metrics", 0, &dbi), MDB_SUCCESS);
  MDB_cursor* cursor = nullptr;
  mdb_cursor_open(txn, dbi, &cursor);
  MDB_val key;
  MDB_val value;
  while (mdb_cursor_get(cursor, &key, &value, MDB_NEXT) == MDB_SUCCESS) {
    rows.emplace(std::string(static_cast<const char*>(key.mv_data), key.mv_size),
                 std::string(static_cast<const char*>(value.mv_data), value.mv_size));
  }
  mdb_cursor_close(cursor);
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return rows;
}

// Stores a raw value under `key`, as a damaged or foreign writer might have left it.
void put_raw(const std::filesystem::path& path, const std::string& key, const std::string& value) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), MDB_SUCCESS);
  mdb_env_set_maxdbs(env, 1);
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), MDB_SUCCESS);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), MDB_SUCCESS);
  MDB_dbi dbi = 0;
  ASSERT_EQ(mdb_dbi_open(txn, "metrics", MDB_CREATE, &dbi), MDB_SUCCESS);
  MDB_val k{key.size(), const_cast<char*>(key.data())};
  MDB_val v{value.size(), const_cast<char*>(value.data())};
  ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), MDB_SUCCESS);
  ASSERT_EQ(mdb_txn_commit(txn), MDB_SUCCESS);
  mdb_env_close(env);
}

TEST(MetricsStore, OpenCreatesLocksAndKeepsRecordsAcrossHandles) {
  TempDir dir;
  const auto path = dir.path() / std::string(kMetricsFileName);
  {
    auto store = MetricsStore::open(path);
    ASSERT_TRUE(store) << store.error().full();
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    ASSERT_TRUE(store->record_node_execution("g", "a", 1, 5, true));

    // One handle per file, in this process too; a copy of the handle shares it.
    auto second = MetricsStore::open(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Failed to open metrics database");
    const MetricsStore copy = *store;
    store = second.error();  // drops the first handle; the copy still holds the file
    EXPECT_FALSE(MetricsStore::open(path));
  }
  auto reopened = MetricsStore::open(path);
  ASSERT_TRUE(reopened) << reopened.error().full();
  auto stats = reopened->node_stats("g", "a");
  ASSERT_TRUE(stats && *stats);
  EXPECT_EQ((*stats)->sample_count, 1u);

  auto missing_dir = MetricsStore::open(dir.path() / "no-such-dir" / "m.redb");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().message(), "Failed to open metrics database");
}

TEST(MetricsStore, KeysAndValuesAreWrittenExactly) {
  TempDir dir;
  const auto path = dir.path() / "m.redb";
  {
    auto store = MetricsStore::open(path);
    ASSERT_TRUE(store);
    const auto t = at("2025-03-01T12:00:05.250Z");
    ASSERT_TRUE(store->record_execution_at("g", {true, {}}, 42, t, t));
    // Same graph, same millisecond: one key, the later record stays.
    ASSERT_TRUE(store->record_execution_at("h", {true, {}}, 1, t, t));
    ASSERT_TRUE(store->record_execution_at("h", {false, {{"k", "é\"\n"}}}, 2, t,
                                           at("2025-03-01T12:00:05.250100007Z")));
    ASSERT_TRUE(store->record_node_execution_at("g", "a", 1740830400000, 10, true, t));
    ASSERT_TRUE(
        store->record_node_execution_at("g", "b", -5, 3, false, at("2025-03-01T12:00:05Z")));
  }
  const std::map<std::string, std::string> expected{
      {"exec:g:1740830405250",
       R"({"id":1740830405250,"graph_name":"g","success":true,"duration_ms":42,)"
       R"("executed_at":"2025-03-01T12:00:05.250Z","metadata":"{}"})"},
      {"exec:h:1740830405250",
       R"({"id":1740830405250,"graph_name":"h","success":false,"duration_ms":2,)"
       R"("executed_at":"2025-03-01T12:00:05.250100007Z","metadata":"{\"k\":\"é\\\"\\n\"}"})"},
      {"node_exec:g:a:1740830400000:1740830405250",
       R"({"graph_name":"g","node_id":"a","duration_ms":10,"success":true,)"
       R"("executed_at":"2025-03-01T12:00:05.250Z"})"},
      {"node_exec:g:b:-5:1740830405000",
       R"({"graph_name":"g","node_id":"b","duration_ms":3,"success":false,)"
       R"("executed_at":"2025-03-01T12:00:05Z"})"},
  };
  EXPECT_EQ(table_rows(path), expected);
}

TEST(MetricsStore, NodeStatsCountOnlyTheNodeAskedFor) {
  TempDir dir;
  auto store = MetricsStore::open(dir.path() / "m.redb");
  ASSERT_TRUE(store);
  const auto t = at("2025-03-01T12:00:05Z");
  int tick = 0;
  auto record = [&](std::string_view graph, std::string_view node, std::uint64_t ms, bool ok) {
    // Distinct keys: each record a millisecond after the last.
    const auto when = t + std::chrono::milliseconds(++tick);
    ASSERT_TRUE(store->record_node_execution_at(graph, node, 0, ms, ok, when));
  };
  record("g", "a", 10, true);
  record("g", "a", 20, false);
  record("g", "a", 40, true);
  record("g", "ab", 1000, true);  // "node_exec:g:ab:" is no key under "node_exec:g:a:"
  record("a:b", "c", 7, true);    // same prefix as graph "a", node "b:c"
  record("a", "b:c", 9, false);
  record("g2", "a", 5, true);

  struct Case {
    std::string graph;
    std::string node;
    std::optional<NodeStats> expected;
  };
  const std::vector<Case> cases{
      {"g", "a", NodeStats{"a", 3, 2, 23.333333333333332, 0.6666666666666666}},
      {"g", "ab", NodeStats{"ab", 1, 1, 1000.0, 1.0}},
      {"a:b", "c", NodeStats{"c", 1, 1, 7.0, 1.0}},
      {"a", "b:c", NodeStats{"b:c", 1, 0, 9.0, 0.0}},
      {"g", "never", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto stats = store->node_stats(c.graph, c.node);
    ASSERT_TRUE(stats) << stats.error().full();
    EXPECT_EQ(*stats, c.expected) << c.graph << " / " << c.node;
  }
}

TEST(MetricsStore, OneUndecodableRecordFailsItsNodeOnly) {
  TempDir dir;
  const auto path = dir.path() / "m.redb";
  {
    auto store = MetricsStore::open(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->record_node_execution("g", "a", 0, 1, true));
    ASSERT_TRUE(store->record_node_execution("g", "b", 0, 1, true));
  }
  put_raw(path, "node_exec:g:a:0:1",
          R"({"graph_name":"g","node_id":"a","duration_ms":-1,"success":true,)"
          R"("executed_at":"2025-03-01T12:00:05Z"})");
  auto store = MetricsStore::open(path);
  ASSERT_TRUE(store);
  auto broken = store->node_stats("g", "a");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Failed to deserialize node record");
  auto other = store->node_stats("g", "b");
  ASSERT_TRUE(other && *other);
}

TEST(MetricsStore, AFullMapGrows) {
  TempDir dir;
  // A map of a few pages fills after a handful of records.
  auto store = MetricsStore::open(dir.path() / "m.redb", 64 * 1024);
  ASSERT_TRUE(store) << store.error().full();
  const std::string graph(300, 'g');
  constexpr int kRecords = 400;
  for (int i = 0; i < kRecords; ++i) {
    auto recorded = store->record_node_execution(graph, "n", i, 1, true);
    ASSERT_TRUE(recorded) << i << ": " << recorded.error().full();
  }
  auto stats = store->node_stats(graph, "n");
  ASSERT_TRUE(stats && *stats);
  // Records within one millisecond of one phase share a key; every phase start is distinct.
  EXPECT_EQ((*stats)->sample_count, static_cast<std::uint64_t>(kRecords));
}

// The keys of the "metrics" table that start with `prefix`.
std::vector<std::string> keys_under(const std::filesystem::path& path, const std::string& prefix) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : table_rows(path)) {
    if (key.starts_with(prefix)) keys.push_back(key);
  }
  return keys;
}

// Each graph and node keeps its newest runs as records and a node its older ones in its summary,
// so that its figures are still those of every run; past the bound of graphs and nodes the one
// recorded least recently goes with all it holds.
TEST(MetricsStore, WhatIsKeptIsBoundedAndTheFiguresAreThoseOfEveryRun) {
  TempDir dir;
  const auto path = dir.path() / "m.redb";
  const auto t = at("2025-03-01T12:00:00Z");
  int tick = 0;
  const auto later = [&] { return t + std::chrono::milliseconds(++tick); };
  {
    auto store = MetricsStore::open(path, 0, {.owners = 4, .kept_runs = 2});
    ASSERT_TRUE(store) << store.error().full();
    const std::uint64_t durations[] = {10, 20, 30, 40, 50};
    for (std::size_t i = 0; i < 5; ++i) {
      ASSERT_TRUE(store->record_node_execution_at("g", "a", 0, durations[i], i % 2 == 0, later()));
    }
    for (int i = 0; i < 4; ++i) {
      const auto when = later();
      ASSERT_TRUE(store->record_execution_at("g", {true, {}}, 5, when, when));
    }
    // Names that share a prefix of their record keys keep apart.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(store->record_node_execution_at("a:b", "c", 0, 7, true, later()));
      ASSERT_TRUE(store->record_node_execution_at("a", "b:c", 0, 9, false, later()));
    }
    const struct {
      std::string graph;
      std::string node;
      std::optional<NodeStats> expected;
    } cases[] = {
        {"g", "a", NodeStats{"a", 5, 3, 30.0, 0.6}},
        {"a:b", "c", NodeStats{"c", 3, 3, 7.0, 1.0}},
        {"a", "b:c", NodeStats{"b:c", 3, 0, 9.0, 0.0}},
    };
    for (const auto& c : cases) {
      auto stats = store->node_stats(c.graph, c.node);
      ASSERT_TRUE(stats) << stats.error().full();
      EXPECT_EQ(*stats, c.expected) << c.graph << " / " << c.node;
    }
    // A fifth graph or node: g/a, recorded least recently, goes.
    ASSERT_TRUE(store->record_node_execution_at("h", "new", 0, 1, true, later()));
    auto gone = store->node_stats("g", "a");
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, std::nullopt);
    auto kept = store->node_stats("a:b", "c");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->sample_count, 3u);
  }
  EXPECT_TRUE(keys_under(path, "node_exec:g:a:").empty());
  EXPECT_EQ(keys_under(path, "exec:g:").size(), 2u);
  EXPECT_EQ(keys_under(path, "node_exec:a:b:c:").size(), 4u);  // two of each node
  EXPECT_EQ(keys_under(path, "node_exec:h:new:").size(), 1u);
}

// A file written before its runs were counted keeps its records as they are; a node of it is
// counted in when it is next recorded, and its figures stay those of every run.
TEST(MetricsStore, AFileWrittenBeforeTheBoundsIsCountedInWhenItsNodesRunAgain) {
  TempDir dir;
  const auto path = dir.path() / "m.redb";
  for (int i = 0; i < 4; ++i) {
    put_raw(path, "node_exec:g:x:0:" + std::to_string(1000 + i),
            R"({"graph_name":"g","node_id":"x","duration_ms":10,"success":true,)"
            R"("executed_at":"2025-03-01T12:00:05Z"})");
  }
  {
    auto store = MetricsStore::open(path, 0, {.owners = 8, .kept_runs = 2});
    ASSERT_TRUE(store) << store.error().full();
    auto before = store->node_stats("g", "x");
    ASSERT_TRUE(before && *before);
    EXPECT_EQ((*before)->sample_count, 4u);
    ASSERT_TRUE(
        store->record_node_execution_at("g", "x", 0, 60, false, at("2025-03-01T12:00:06Z")));
    auto after = store->node_stats("g", "x");
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(**after, (NodeStats{"x", 5, 4, 20.0, 0.8}));
  }
  EXPECT_EQ(keys_under(path, "node_exec:g:x:").size(), 2u);
}

TEST(NodeExecutionRecord, ReadingFollowsTheRecordRules) {
  const NodeExecutionRecord expected{"g", "a", 10, true, at("2025-03-01T12:00:05.250Z")};
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases{
      {R"({"graph_name":"g","node_id":"a","duration_ms":10,"success":true,"executed_at":"2025-03-01T12:00:05.250Z"})",
       true},
      {R"( ["g","a",10,true,"2025-03-01T13:00:05.250+01:00"] )", true},
      {R"({"extra":[1],"node_id":"a","graph_name":"g","duration_ms":10,"success":true,"executed_at":"2025-03-01T12:00:05.25Z"})",
       true},
      {R"({"graph_name":"g","node_id":"a","duration_ms":10,"success":true})", false},
      {R"({"graph_name":"g","node_id":"a","duration_ms":-1,"success":true,"executed_at":"2025-03-01T12:00:05Z"})",
       false},
      {R"({"graph_name":"g","node_id":"a","duration_ms":1.5,"success":true,"executed_at":"2025-03-01T12:00:05Z"})",
       false},
      {R"({"graph_name":"g","graph_name":"g","node_id":"a","duration_ms":10,"success":true,"executed_at":"2025-03-01T12:00:05Z"})",
       false},
      {R"({"graph_name":"g","node_id":"a","duration_ms":10,"success":"yes","executed_at":"2025-03-01T12:00:05Z"})",
       false},
      {R"({"graph_name":"g","node_id":"a","duration_ms":10,"success":true,"executed_at":"yesterday"})",
       false},
      {R"(["g","a",10,true])", false},
      {R"(["g","a",10,true,"2025-03-01T12:00:05Z",1])", false},
      {R"({"graph_name":"g","node_id":"a","duration_ms":10,"success":true,"executed_at":"2025-03-01T12:00:05Z"} x)",
       false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto record = read_node_record(c.text);
    EXPECT_EQ(static_cast<bool>(record), c.accepted) << c.text;
    if (record && c.accepted) {
      EXPECT_EQ(*record, expected) << c.text;
    }
  }
  // What is written reads back as it was.
  auto round_trip = read_node_record(write_node_record(expected));
  ASSERT_TRUE(round_trip);
  EXPECT_EQ(*round_trip, expected);
}

TEST(SharedMetricsStore, OpensOnceAndRetriesAFailedOpen) {
  TempDir dir;
  const auto path = dir.path() / "later" / "m.redb";
  SharedMetricsStore shared;
  auto failed = shared.get(path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to open metrics database");

  std::filesystem::create_directory(dir.path() / "later");
  auto first = shared.get(path);
  ASSERT_TRUE(first) << first.error().full();
  ASSERT_TRUE(first->record_node_execution("g", "a", 0, 1, true));
  // The second use gets the same handle rather than a second open of the file.
  auto second = shared.get(path);
  ASSERT_TRUE(second) << second.error().full();
  auto stats = second->node_stats("g", "a");
  ASSERT_TRUE(stats && *stats);
  EXPECT_FALSE(MetricsStore::open(path));
}

}  // namespace
}  // namespace halvex::metrics
