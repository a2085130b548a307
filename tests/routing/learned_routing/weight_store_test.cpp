/*
 * Checks how RoutingWeightStore learns from call outcomes, picks a provider and keeps its records
 * in an LMDB file. The tests either drive an in-memory store at explicit times, or open a file in
 * a temporary directory, change it, let the store go and load it again to see what was written.
 * Changes gather in memory as dirty pairs; take_dirty moves them into a batch, commit writes that
 * batch in one transaction, and flushing or dropping a store writes what is still pending. One
 * open store holds the file at a time, so the inner scopes must end before the next load.
 */
#include "routing/learned_routing/weight_store.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace halvex::learned_routing {
namespace {

using namespace std::chrono;
using Names = std::vector<std::string>;

// A fixed moment handed to the calls ending in _at, so that the breaker's thirty seconds are
// tested by adding to it and no test has to wait.
const base::UtcTime kT0 = base::UtcTime(sys_days(2024y / May / 1) + hours(12));

// Captures what the store logs, debug lines included.
class StoreLog {
 public:
  // By the time this body runs, level_ already holds the logger's former level, because members
  // are initialised before the body. Setting the debug level any earlier would lose the level to
  // restore.
  StoreLog() : logger_(base::module_logger(base::log_targets::kLearnedRoutingWeightStore)) {
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::debug);
  }
  ~StoreLog() {
    // Takes off whichever sink is last, so captures must end in the reverse order of their start,
    // and nothing else may leave a sink on this logger in between.
    logger_->sinks().pop_back();
    logger_->set_level(level_);
  }
  bool contains(const std::string& text) const {
    // The ring keeps the newest 32 lines, so an expected line has to be looked for before that
    // many others follow it. Matching a part of the line leaves the time and level prefix out of
    // the comparison.
    for (const auto& line : sink_->last_formatted()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  // Must stay declared before level_, whose initialiser reads from it.
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_ = logger_->level();
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
};

// Writes raw rows into the store file, as another writer (or a damaged disk) might have.
void put_raw_rows(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& rows) {
  // LMDB must not have one file open twice in a process, so this environment is opened, filled and
  // closed before a test loads a store from the same path.
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), MDB_SUCCESS);
  // Named tables need this limit, and LMDB accepts it only before the environment is opened.
  ASSERT_EQ(mdb_env_set_maxdbs(env, 1), MDB_SUCCESS);
  // MDB_NOSUBDIR makes the path the data file itself; without it LMDB would expect a directory
  // there.
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), MDB_SUCCESS);
  MDB_txn* txn = nullptr;
  MDB_dbi table = 0;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), MDB_SUCCESS);
  ASSERT_EQ(mdb_dbi_open(txn, "routing_weights", MDB_CREATE, &table), MDB_SUCCESS);
  for (const auto& [key, value] : rows) {
    // The length is passed along with the pointer, so keys with a zero byte inside are written
    // whole. The cast only satisfies MDB_val's non-const pointer: a plain mdb_put reads from it.
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    ASSERT_EQ(mdb_put(txn, table, &k, &v, 0), MDB_SUCCESS);
  }
  ASSERT_EQ(mdb_txn_commit(txn), MDB_SUCCESS);
  mdb_env_close(env);
}

TEST(RoutingWeightStore, OutcomesMoveTheAveragesAndTripTheBreakerAtFiveFailures) {
  auto store = RoutingWeightStore::in_memory();
  store.record_outcome_at("c", "fast", true, 200, kT0);
  // A new record starts at 50 ms, and an outcome moves the average three tenths of the way to its
  // sample: 0.7 * 50 + 0.3 * 200 = 95.
  EXPECT_DOUBLE_EQ(store.find("c", "fast")->ewma_latency_ms, 95.0);
  EXPECT_DOUBLE_EQ(store.find("c", "fast")->ewma_error_rate, 0.0);

  // A failure counts as an error sample of 1, so each rate is 0.7 times the one before plus 0.3:
  // 0.3, then 0.21 + 0.3 = 0.51, then 0.357 + 0.3 = 0.657, and so on.
  const double rates[] = {0.3, 0.51, 0.657, 0.7599, 0.83193};
  for (int i = 0; i < 5; ++i) {
    store.record_outcome_at("c", "flaky", false, 9000, kT0);
    const auto& record = *store.find("c", "flaky");
    EXPECT_NEAR(record.ewma_error_rate, rates[i], 1e-12);
    // Only the fifth failure in a row opens the breaker; the four before it must leave it closed.
    EXPECT_EQ(record.circuit_open, i == 4) << "after " << i + 1 << " failures";
  }
  // Goes on to 100 failures in all, to show that the counters keep counting on an open breaker and
  // that the learned latency still has its starting value of 50.
  for (int i = 0; i < 95; ++i) store.record_outcome_at("c", "flaky", false, 9000, kT0);
  const auto& flaky = *store.find("c", "flaky");
  EXPECT_EQ(flaky.ewma_latency_ms, 50.0) << "a failure's latency is not learned";
  EXPECT_EQ(flaky.failure_count, 100u);
  EXPECT_EQ(flaky.consecutive_failures, 100u);
  EXPECT_EQ(flaky.circuit_opened_at, kT0);

  auto five = RoutingWeightStore::in_memory();
  for (int i = 0; i < 5; ++i) five.record_outcome_at("c", "p", false, 1, kT0);
  // A success is an error sample of 0, so the rate after five failures only shrinks: 0.7 * 0.83193
  // = 0.582351.
  five.record_outcome_at("c", "p", true, 50, kT0 + seconds(31));
  EXPECT_NEAR(five.find("c", "p")->ewma_error_rate, 0.582351, 1e-12);
}

TEST(RoutingWeightStore, ATrippedProviderIsSkippedForThirtySecondsAfterItsLastFailure) {
  auto store = RoutingWeightStore::in_memory();
  const Names only = {"p"};
  for (int i = 0; i < 5; ++i) store.record_outcome_at("c", "p", false, 10, kT0);

  EXPECT_EQ(store.best_provider_at("c", only, kT0 + seconds(29)), std::nullopt);
  EXPECT_TRUE(store.all_circuits_open_at("c", only, kT0 + seconds(29)));
  // One candidate without a tripped breaker is enough to make the answer false, even at the very
  // moment the other one tripped.
  EXPECT_FALSE(store.all_circuits_open_at("c", Names{"p", "unknown"}, kT0))
      << "an unknown candidate is not tripped";

  // The wait ends at exactly 30 seconds, not after it: 29 seconds is still refused above, 30 is
  // allowed.
  EXPECT_EQ(store.best_provider_at("c", only, kT0 + seconds(30)), "p");
  EXPECT_FALSE(store.all_circuits_open_at("c", only, kT0 + seconds(30)));
  EXPECT_TRUE(store.find("c", "p")->circuit_open) << "still reads open until a success";

  // One success undoes all of the breaker's state: the flag, the opening time and the run of
  // failures. A run left at five would leave the provider one failure away from tripping again.
  store.record_outcome_at("c", "p", true, 10, kT0 + seconds(30));
  const auto& record = *store.find("c", "p");
  EXPECT_FALSE(record.circuit_open);
  EXPECT_FALSE(record.circuit_opened_at);
  EXPECT_EQ(record.consecutive_failures, 0u);
}

// The count of open breakers follows every way a breaker opens or closes: outcomes, a record
// changed through `entry`, and records loaded from the file.
TEST(RoutingWeightStore, CountsTheBreakersMarkedOpen) {
  auto store = RoutingWeightStore::in_memory();
  EXPECT_EQ(store.open_breakers(), 0u);
  for (int i = 0; i < 4; ++i) store.record_outcome_at("c", "p", false, 10, kT0);
  EXPECT_EQ(store.open_breakers(), 0u) << "four failures leave the breaker closed";
  store.record_outcome_at("c", "p", false, 10, kT0);
  EXPECT_EQ(store.open_breakers(), 1u);
  store.record_outcome_at("c", "p", false, 10, kT0);
  EXPECT_EQ(store.open_breakers(), 1u) << "a failure on an open breaker opens nothing more";
  // A second provider trips beside the first, so the success of p further down must take the count
  // from 2 to 1 and not to 0.
  for (int i = 0; i < 5; ++i) store.record_outcome_at("c", "q", false, 10, kT0);
  EXPECT_EQ(store.open_breakers(), 2u);
  store.record_outcome_at("c", "p", true, 10, kT0 + seconds(31));
  EXPECT_EQ(store.open_breakers(), 1u);

  // entry hands out a reference, and the store cannot see what is written through it. The count
  // therefore has to look again at records that were handed out.
  store.entry("c", "r").circuit_open = true;
  EXPECT_EQ(store.open_breakers(), 2u) << "a breaker set through entry";
  store.entry("c", "q").circuit_open = false;
  EXPECT_EQ(store.open_breakers(), 1u) << "a breaker cleared through entry";
  store.record_outcome_at("c", "r", true, 10, kT0);
  EXPECT_EQ(store.open_breakers(), 0u);

  // A record handed out and changed by outcomes before the next count is counted once, as it
  // is when the count comes.
  store.entry("c", "s").affinity = 0.6;
  // Here the same breaker could be counted twice, once for the outcome that opens it and once when
  // the handed-out record is looked at again. The answer must be 1, not 2.
  for (int i = 0; i < 5; ++i) store.record_outcome_at("c", "s", false, 10, kT0);
  EXPECT_EQ(store.open_breakers(), 1u) << "handed out, then opened by outcomes";
  // The reference is used again after an outcome on the same pair, so recording an outcome must
  // change the record in place and not move it elsewhere.
  ProviderWeight& held = store.entry("c", "s");
  store.record_outcome_at("c", "s", true, 10, kT0 + seconds(31));
  EXPECT_FALSE(held.circuit_open);
  held.circuit_open = true;
  EXPECT_EQ(store.open_breakers(), 1u) << "closed by an outcome, then opened by its holder";

  test_support::TempDir dir;
  const std::string path = dir.file("routing_weights.redb");
  {
    // Leaving this scope writes the five failures and releases the file. The load below then has
    // to build its count from the rows, as no outcome is recorded in the new store.
    auto saved = RoutingWeightStore::load(path);
    ASSERT_TRUE(saved.has_file());
    for (int i = 0; i < 5; ++i) saved.record_outcome_at("c", "p", false, 10, kT0);
    saved.record_outcome_at("c", "ok", true, 10, kT0);
  }
  auto loaded = RoutingWeightStore::load(path);
  ASSERT_TRUE(loaded.has_file());
  EXPECT_EQ(loaded.open_breakers(), 1u) << "a breaker open in the file";
}

TEST(RoutingWeightStore, BestProviderTakesTheHighestScoreAndKeepsTheEarlierOnTies) {
  // Latency 0 and no error: the score is affinity, plus 0.1 below five outcomes.
  auto known = [](double affinity, std::uint64_t outcomes) {
    ProviderWeight record = ProviderWeight::new_record("c", "x");
    // A new record's 50 ms would lower the score, so the latency is set to zero to leave the
    // affinity and the newcomer's bonus alone in the sum.
    record.ewma_latency_ms = 0.0;
    record.affinity = affinity;
    record.success_count = outcomes;
    return record;
  };
  // The tie works out as 0.5 + 0.1 = 0.6 for a, which has no outcomes yet, against 0.6 for the
  // unknown b. A later candidate must therefore score strictly higher to replace an earlier one.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, ProviderWeight>> records;
    Names candidates;
    std::optional<std::string> expected;
  } cases[] = {
      {"no candidates", {}, {}, std::nullopt},
      {"empty store takes the first", {}, {"a", "b"}, "a"},
      {"unknown (0.6) beats known 0.5", {{"a", known(0.5, 10)}}, {"a", "b"}, "b"},
      {"tie at 0.6 keeps the earlier", {{"a", known(0.5, 0)}}, {"a", "b"}, "a"},
      {"higher later candidate wins",
       {{"a", known(0.2, 10)}, {"b", known(0.3, 10)}},
       {"a", "b"},
       "b"},
      {"a zero score is never chosen", {{"a", known(0.0, 10)}}, {"a"}, std::nullopt},
      {"a negative score is never chosen", {{"a", known(-0.5, 10)}}, {"a"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto store = RoutingWeightStore::in_memory();
    // The record inside still names its provider x. The store must find it by the pair given to
    // entry, not by the record's own fields.
    for (const auto& [provider, record] : c.records) store.entry("c", provider) = record;
    EXPECT_EQ(store.best_provider("c", c.candidates), c.expected) << c.name;
    // This also holds for the case without candidates: an empty list counts as not all open,
    // rather than as all open for want of a closed one.
    EXPECT_FALSE(store.all_circuits_open("c", c.candidates)) << c.name;
  }
}

TEST(RoutingWeightStore, RecordedOutcomesChangeWhichProviderIsChosen) {
  auto store = RoutingWeightStore::in_memory();
  const Names candidates = {"a", "b"};
  auto learn = [&](const std::string& provider, bool success, int times) {
    for (int i = 0; i < times; ++i) store.record_outcome("storage", provider, success, 20);
  };
  learn("a", true, 6);
  // Three failures stay below the five that trip a breaker, so b loses on its averages alone. Its
  // error rate climbs to 0.657, and three successes bring it down to 0.657 * 0.343, about 0.225,
  // while a stays at 0.
  learn("b", false, 3);
  learn("b", true, 3);
  EXPECT_EQ(store.best_provider("storage", candidates), "a");

  // Two failures lift a's error rate from 0 to 0.51, while six more successes shrink b's to about
  // 0.027, which turns the choice around.
  learn("a", false, 2);
  learn("b", true, 6);
  EXPECT_EQ(store.best_provider("storage", candidates), "b");
  EXPECT_EQ(store.best_provider("compute", candidates), "a") << "other capabilities unaffected";
}

TEST(RoutingWeightStore, ChangesSurviveClosingAndOpeningTheFileAgain) {
  test_support::TempDir dir;
  const std::string path = dir.file("routing_weights.redb");
  std::vector<ProviderWeight> before;
  {
    StoreLog log;
    auto store = RoutingWeightStore::load(path);
    ASSERT_TRUE(store.has_file());
    EXPECT_TRUE(log.contains("Loaded 0 routing weights from " + path));
    // Five failures open the breaker, so the flag and the opening time have to survive the file as
    // well. The comparison of whole records below fails if the stored text loses part of that
    // time.
    for (int i = 0; i < 5; ++i) store.record_outcome("crypto", "ferrox", false, 5);
    store.record_outcome("crypto", "ferrox-2", true, 12);
    ProviderWeight& announced = store.entry("ai", "vimble");
    announced.cost_hint = 3.5;
    announced.affinity = 0.9;
    // Changing a record through entry does not mark it for writing; persist does. The pair
    // never-persisted gets no such call and must be missing after the reload.
    store.persist("ai", "vimble");
    store.entry("ai", "never-persisted");
    store.persist("ai", "missing");  // no record: nothing written
    before = snapshot_routing_weights(store);
  }
  // The second round shows that loading a file and closing it without a change leaves the rows as
  // they were.
  for (int round = 0; round < 2; ++round) {
    StoreLog log;
    auto store = RoutingWeightStore::load(path);
    ASSERT_TRUE(store.has_file());
    EXPECT_TRUE(log.contains("Loaded 3 routing weights from " + path));
    ASSERT_EQ(store.size(), 3u);
    EXPECT_EQ(store.find("ai", "never-persisted"), nullptr);
    for (const auto& record : before) {
      if (record.provider == "never-persisted") continue;
      const auto* loaded = store.find(record.capability, record.provider);
      ASSERT_NE(loaded, nullptr) << record.provider;
      EXPECT_EQ(*loaded, record);
    }
  }
}

// Any client can name new pairs: past the bound the oldest pair gives way, in memory and in the
// file, and a file that holds more than the bound (written before there was one) is loaded up
// to the bound and loses the rest.
TEST(RoutingWeightStore, PastItsBoundTheOldestPairGivesWayInMemoryAndInTheFile) {
  test_support::TempDir dir;
  const std::string path = dir.file("routing_weights.redb");
  {
    // With room for three, d pushes out a and e pushes out b, leaving c, d, e. When a comes back
    // it counts as new and pushes out c, leaving d, e, a.
    auto store = RoutingWeightStore::load(path, 3);
    for (const char* provider : {"a", "b", "c", "d", "e"}) {
      store.entry("crypto", provider).cost_hint = 1.0;
      store.persist("crypto", provider);
    }
    store.record_outcome("crypto", "a", true, 5);  // back, in the place of the oldest
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.find("crypto", "b"), nullptr);
    EXPECT_EQ(store.find("crypto", "c"), nullptr);
    EXPECT_NE(store.find("crypto", "a"), nullptr);
    EXPECT_NE(store.find("crypto", "e"), nullptr);
    // A pair whose names the file could not take as a row key is not kept, and pushes none out.
    const std::string long_name(kMaxWeightRowKeyBytes, 'c');
    // entry must still return a record that can be written to, even though this pair will not be
    // kept.
    store.entry(long_name, "p").cost_hint = 2.0;
    store.persist(long_name, "p");
    store.record_outcome(long_name, "p", false, 5);
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.find(long_name, "p"), nullptr);
    EXPECT_NE(store.find("crypto", "d"), nullptr);
  }
  {
    auto store = RoutingWeightStore::load(path, 3);
    EXPECT_EQ(store.size(), 3u);
    for (const char* provider : {"a", "d", "e"}) {
      EXPECT_NE(store.find("crypto", provider), nullptr) << provider;
    }
  }
  {
    StoreLog log;
    // The order in the file is d, e, a, so a bound of two keeps e and a.
    auto smaller = RoutingWeightStore::load(path, 2);
    EXPECT_EQ(smaller.size(), 2u);
    EXPECT_TRUE(log.contains("held more than 2 weights: the newest 2 were loaded and 1 removed"));
    // d was the oldest of the three.
    EXPECT_EQ(smaller.find("crypto", "d"), nullptr);
  }
  // The larger bound would have room for d again. Finding two pairs shows that the earlier load
  // removed the third from the file and not just from memory.
  auto again = RoutingWeightStore::load(path, 3);
  EXPECT_EQ(again.size(), 2u);
}

// The file keeps the order in which pairs came, so that after a restart the pair that gives way
// is still the oldest one, whatever the order of their names.
TEST(RoutingWeightStore, ARestartKeepsWhichPairIsOldest) {
  test_support::TempDir dir;
  const std::string path = dir.file("routing_weights.redb");
  // Lists names in alphabetical order, whatever their age, so the comparisons below say which
  // pairs are kept and nothing about their order.
  const auto kept = [](const RoutingWeightStore& store) {
    Names names;
    for (const char* provider : {"v", "w", "x", "y", "z"}) {
      if (store.find("c", provider) != nullptr) names.emplace_back(provider);
    }
    return names;
  };
  {
    auto store = RoutingWeightStore::load(path, 3);
    // Names against their age: the first to come sorts last.
    for (const char* provider : {"z", "y", "x"}) store.record_outcome("c", provider, true, 1);
  }
  {
    auto store = RoutingWeightStore::load(path, 3);
    // Read back in key order, x would look like the oldest pair and be dropped here. The stored
    // order makes it z.
    store.record_outcome("c", "w", true, 1);
    EXPECT_EQ(kept(store), (Names{"w", "x", "y"})) << "z came first";
  }
  {
    auto store = RoutingWeightStore::load(path, 3);
    EXPECT_EQ(kept(store), (Names{"w", "x", "y"}));
    store.record_outcome("c", "v", true, 1);
    EXPECT_EQ(kept(store), (Names{"v", "w", "x"})) << "y came next";
    // A pair that is only learned from again keeps its place.
    store.record_outcome("c", "x", false, 1);
  }
  auto store = RoutingWeightStore::load(path, 3);
  // The pairs stand as x, w, v. Had the failure just recorded moved x to the end, w would go
  // instead.
  store.record_outcome("c", "z", true, 1);
  EXPECT_EQ(kept(store), (Names{"v", "w", "z"})) << "x came before w and v";
}

// A file written before the store kept the pairs' order reads in the order of its keys, which then
// stays; and what the store writes now still reads as rows of the one table, as before.
TEST(RoutingWeightStore, TheFileReadsBothWays) {
  test_support::TempDir dir;
  const std::string path = dir.file("routing_weights.redb");
  // These rows carry no order of arrival, so a, first by key, counts as the oldest. Adding n drops
  // a, and adding m after a restart drops b.
  put_raw_rows(
      path, {
                {weight_row_key("c", "a"), ProviderWeight::new_record("c", "a").to_stored_text()},
                {weight_row_key("c", "b"), ProviderWeight::new_record("c", "b").to_stored_text()},
            });
  {
    auto store = RoutingWeightStore::load(path, 2);
    ASSERT_EQ(store.size(), 2u);
    store.record_outcome("c", "n", true, 7);
    EXPECT_EQ(store.find("c", "a"), nullptr);
  }
  {
    auto store = RoutingWeightStore::load(path, 2);
    store.record_outcome("c", "m", true, 1);
    EXPECT_EQ(store.find("c", "b"), nullptr);
    ASSERT_NE(store.find("c", "n"), nullptr);
  }
  // Read as a reader that knows only the one table of rows.
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), MDB_SUCCESS);
  // Room for one named table is all this reader asks for, so whatever the store adds to keep its
  // order must not prevent opening the file this way.
  ASSERT_EQ(mdb_env_set_maxdbs(env, 1), MDB_SUCCESS);
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0600), MDB_SUCCESS);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), MDB_SUCCESS);
  MDB_dbi table = 0;
  ASSERT_EQ(mdb_dbi_open(txn, "routing_weights", 0, &table), MDB_SUCCESS);
  MDB_cursor* cursor = nullptr;
  ASSERT_EQ(mdb_cursor_open(txn, table, &cursor), MDB_SUCCESS);
  MDB_val key;
  MDB_val value;
  std::vector<std::pair<std::string, std::uint64_t>> rows;
  // On a cursor that has not been placed yet, MDB_NEXT starts at the first row. The loop ends when
  // LMDB reports that no row is left.
  while (mdb_cursor_get(cursor, &key, &value, MDB_NEXT) == MDB_SUCCESS) {
    const auto record = ProviderWeight::deserialize(
        std::string_view(static_cast<const char*>(value.mv_data), value.mv_size));
    ASSERT_TRUE(record);
    // The key points into LMDB's mapped memory, which is valid only while the transaction lasts,
    // so it is copied before the abort below.
    rows.emplace_back(std::string(static_cast<const char*>(key.mv_data), key.mv_size),
                      record->success_count);
  }
  mdb_cursor_close(cursor);
  mdb_txn_abort(txn);
  mdb_env_close(env);
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::uint64_t>>{
                      {weight_row_key("c", "m"), 1}, {weight_row_key("c", "n"), 1}}));
}

// What keeps a batch committed late from overwriting a later one is kept only while a batch
// taken earlier is still out: it does not grow with every row ever written.
TEST(RoutingWeightStore, TheWritesRememberedForLateBatchesGoOnceNoEarlierBatchIsOut) {
  test_support::TempDir dir;
  auto store = RoutingWeightStore::load(dir.file("routing_weights.redb"));
  ASSERT_TRUE(store.has_file());
  for (int i = 0; i < 200; ++i) store.record_outcome("c", "p" + std::to_string(i), true, 1);
  // commit is given only the batch, yet remembered_writes on the store changes with it, so a batch
  // stays tied to the store it came from.
  RoutingWeightStore::commit(store.take_dirty());
  EXPECT_EQ(store.remembered_writes(), 0u) << "batches written in turn need nothing kept";

  store.record_outcome("c", "shared", true, 1);
  auto first = store.take_dirty();
  store.record_outcome("c", "shared", true, 1);
  store.record_outcome("c", "second", true, 1);
  auto second = store.take_dirty();
  // The later batch is written first and holds two rows, shared and second. Both are remembered,
  // because the first batch could still arrive with an older shared.
  RoutingWeightStore::commit(std::move(second));
  EXPECT_EQ(store.remembered_writes(), 2u) << "the first batch is still out";
  RoutingWeightStore::commit(std::move(first));
  EXPECT_EQ(store.remembered_writes(), 0u);

  // A batch let go without being written holds nothing back either.
  store.record_outcome("c", "dropped", true, 1);
  { auto dropped = store.take_dirty(); }
  store.record_outcome("c", "after", true, 1);
  auto later = store.take_dirty();
  store.record_outcome("c", "last", true, 1);
  // This batch holds only the row last, which is the one write to remember until the batch taken
  // before it is committed.
  RoutingWeightStore::commit(store.take_dirty());
  EXPECT_EQ(store.remembered_writes(), 1u) << "the batch before it is still out";
  RoutingWeightStore::commit(std::move(later));
  EXPECT_EQ(store.remembered_writes(), 0u);
}

TEST(RoutingWeightStore, ASecondOpenWhileTheFirstIsHeldFallsBackToMemory) {
  test_support::TempDir dir;
  const std::string path = dir.file("routing_weights.redb");
  // Held in an optional so that the store can be destroyed in the middle of the test, while the
  // path and directory live on.
  std::optional<RoutingWeightStore> first = RoutingWeightStore::load(path);
  ASSERT_TRUE(first->has_file());
  first->record_outcome("c", "p", true, 1);
  {
    StoreLog log;
    auto second = RoutingWeightStore::load(path);
    EXPECT_FALSE(second.has_file());
    EXPECT_EQ(second.size(), 0u);
    // The reason in the middle of the line comes from the failed open, so the text before it and
    // the text after it are looked for separately.
    EXPECT_TRUE(log.contains("Failed to open routing weights DB at " + path + ": "));
    EXPECT_TRUE(log.contains(" — falling back to in-memory"));
    second.record_outcome("c", "q", true, 1);  // accepted, written nowhere
  }
  // Destroying the store both writes the pending outcome of p and frees the file, and the third
  // load depends on both.
  first.reset();
  auto third = RoutingWeightStore::load(path);
  EXPECT_TRUE(third.has_file()) << "dropping the store let go of the lock";
  EXPECT_NE(third.find("c", "p"), nullptr);
  EXPECT_EQ(third.find("c", "q"), nullptr);
}

TEST(RoutingWeightStore, AFileThatCannotBeOpenedGivesTheInMemoryStore) {
  test_support::TempDir dir;
  const std::string not_a_store = dir.file("routing_weights.redb");
  // The stream is a temporary and closes at the end of this statement, so the bytes are in the
  // file before the load reads it. The other path fails differently: its directory does not exist.
  std::ofstream(not_a_store) << std::string(8192, 'x');
  const std::string paths[] = {not_a_store, dir.file("missing/routing_weights.redb")};
  for (const auto& path : paths) {
    StoreLog log;
    auto store = RoutingWeightStore::load(path);
    EXPECT_FALSE(store.has_file()) << path;
    EXPECT_TRUE(log.contains("Failed to open routing weights DB at " + path)) << path;
  }
}

TEST(RoutingWeightStore, RowsThatDoNotReadAreSkippedAndAPersistReplacesThem) {
  test_support::TempDir dir;
  const std::string path = dir.file("routing_weights.redb");
  ProviderWeight foreign = ProviderWeight::new_record("other-cap", "other-provider");
  foreign.success_count = 9;
  // Only the first of these rows can be loaded. The others have a key without a separator, JSON
  // that breaks off, a null where a number is needed, and a key whose second name is the single
  // byte 0xff. That last key is given its length because it contains a zero byte.
  put_raw_rows(path, {
                         {weight_row_key("A", "B"), foreign.to_stored_text()},
                         {"no-separator", foreign.to_stored_text()},
                         {weight_row_key("c", "garbled"), "{\"provider\":"},
                         {weight_row_key("c", "null-latency"),
                          R"({"provider":"p","capability":"c","ewma_latency_ms":null,)"
                          R"("ewma_error_rate":0.0,"success_count":0,"failure_count":0,)"
                          R"("affinity":0.5,"cost_hint":null,"topology_affinity":1.0,)"
                          R"("circuit_open":false,"circuit_opened_at":null,)"
                          R"("consecutive_failures":0})"},
                         {std::string("c\0\xff", 3), foreign.to_stored_text()},
                     });
  {
    auto store = RoutingWeightStore::load(path);
    ASSERT_TRUE(store.has_file());
    ASSERT_EQ(store.size(), 1u);
    const auto* loaded = store.find("A", "B");
    ASSERT_NE(loaded, nullptr) << "the key places the row, not the record's own fields";
    EXPECT_EQ(loaded->capability, "other-cap");
    EXPECT_EQ(loaded->success_count, 9u);
    // The row for this pair could not be read, so learning starts from a new record, and writing
    // it replaces the damaged text under the same key.
    store.record_outcome("c", "garbled", true, 40);
  }
  auto store = RoutingWeightStore::load(path);
  EXPECT_EQ(store.size(), 2u);
  ASSERT_NE(store.find("c", "garbled"), nullptr);
  EXPECT_EQ(store.find("c", "garbled")->success_count, 1u);
}

// Memory holds what the file can hold: a pair whose row key the file would refuse is not kept,
// so nothing is ahead of the file and no write of it fails.
TEST(RoutingWeightStore, APairTheFileCannotTakeIsNotKept) {
  test_support::TempDir dir;
  auto store = RoutingWeightStore::load(dir.file("routing_weights.redb"));
  ASSERT_TRUE(store.has_file());
  const std::string long_name(600, 'n');  // longer than a row key may be
  // Set up before the first outcome so that a failed write at any point of the test would be seen.
  StoreLog log;
  store.record_outcome("c", long_name, true, 10);
  store.flush();
  EXPECT_FALSE(log.contains("Failed to persist weight"));
  EXPECT_EQ(store.find("c", long_name), nullptr);
  EXPECT_EQ(store.size(), 0u);
  // At the longest key the file takes, the pair is kept and written.
  const std::string longest(kMaxWeightRowKeyBytes - 2, 'n');
  store.record_outcome("c", longest, true, 10);
  store.flush();
  EXPECT_FALSE(log.contains("Failed to persist weight"));
  ASSERT_NE(store.find("c", longest), nullptr);
  EXPECT_EQ(store.find("c", longest)->success_count, 1u);
}

TEST(RoutingWeightStore, ChangesWaitInMemoryAndABatchWritesThemInOneTransaction) {
  test_support::TempDir dir;
  const std::string path = dir.file("routing_weights.redb");
  const Names candidates{"p0", "p1"};
  std::vector<ProviderWeight> before;
  {
    auto store = RoutingWeightStore::load(path);
    ASSERT_TRUE(store.has_file());
    // Selection sees each change at once, although nothing has reached the file.
    EXPECT_EQ(store.best_provider_at("c0", candidates, kT0), "p0");
    // Five failures trip p0, so the choice passes to p1, which has no record yet, while the commit
    // count stays at 0.
    for (int i = 0; i < 5; ++i) store.record_outcome_at("c0", "p0", false, 5, kT0);
    EXPECT_EQ(store.best_provider_at("c0", candidates, kT0), "p1");
    EXPECT_EQ(store.commit_count(), 0u);

    // Ten capabilities and three providers have no common factor, so i runs through all 30 pairs.
    // The pair c0 and p0 from above is one of them, which gives 2505 updates but only 30 dirty
    // pairs.
    for (int i = 0; i < 2'500; ++i) {
      store.record_outcome("c" + std::to_string(i % 10), "p" + std::to_string(i % 3), i % 4 != 0,
                           static_cast<std::uint64_t>(i));
    }
    EXPECT_EQ(store.commit_count(), 0u);
    EXPECT_EQ(store.pending_updates(), 2'505u);
    EXPECT_EQ(store.dirty_pairs(), 30u);  // the ten capabilities, each with three providers

    // Taking the batch resets both counts at once, before anything is written, so changes made
    // from here on belong to the next batch.
    auto batch = store.take_dirty();
    EXPECT_EQ(batch.size(), 30u);
    EXPECT_EQ(store.pending_updates(), 0u);
    EXPECT_EQ(store.dirty_pairs(), 0u);
    RoutingWeightStore::commit(std::move(batch));
    EXPECT_EQ(store.commit_count(), 1u) << "one transaction for the whole batch";

    store.flush();  // nothing changed since: no transaction
    EXPECT_EQ(store.commit_count(), 1u);
    // An outcome and a persisted change to the same pair end up in one flush, so the commit count
    // rises by one and not by two.
    store.record_outcome("c1", "p1", true, 1);
    store.entry("c1", "p1").cost_hint = 2.0;
    store.persist("c1", "p1");
    store.flush();
    EXPECT_EQ(store.commit_count(), 2u);
    before = snapshot_routing_weights(store);
  }
  auto store = RoutingWeightStore::load(path);
  ASSERT_EQ(store.size(), before.size());
  for (const auto& record : before) {
    const auto* loaded = store.find(record.capability, record.provider);
    ASSERT_NE(loaded, nullptr) << record.capability << "/" << record.provider;
    EXPECT_EQ(*loaded, record);
  }
}

TEST(RoutingWeightStore, ABatchCommittedLateLeavesWhatALaterBatchWrote) {
  test_support::TempDir dir;
  const std::string path = dir.file("routing_weights.redb");
  {
    auto store = RoutingWeightStore::load(path);
    store.record_outcome("c", "shared", true, 1);
    store.record_outcome("c", "only-first", true, 1);
    auto first = store.take_dirty();
    store.record_outcome("c", "shared", true, 1);
    auto second = store.take_dirty();
    // The first batch holds shared with one success and the second holds it with two. Writing them
    // in reverse must keep the two.
    RoutingWeightStore::commit(std::move(second));
    // The check is made row by row: the old shared is passed over, while only-first, which no
    // later batch wrote, must still reach the file.
    RoutingWeightStore::commit(std::move(first));
    EXPECT_EQ(store.commit_count(), 2u);
  }
  auto store = RoutingWeightStore::load(path);
  ASSERT_NE(store.find("c", "shared"), nullptr);
  EXPECT_EQ(store.find("c", "shared")->success_count, 2u);
  ASSERT_NE(store.find("c", "only-first"), nullptr);
  EXPECT_EQ(store.find("c", "only-first")->success_count, 1u);
}

TEST(RoutingWeightStore, AStoreDroppedOrReplacedWithChangesWritesThem) {
  test_support::TempDir dir;
  const std::string path = dir.file("routing_weights.redb");
  {
    auto store = RoutingWeightStore::load(path);
    store.record_outcome("c", "dropped", true, 10);
    // A batch taken and still held keeps the file open after the store is gone.
    store.record_outcome("c", "held", true, 10);
    // This batch takes both rows, with dropped at one success. The failure recorded next makes
    // dropped dirty again, so the store writes a newer version of it when it goes away.
    auto held = store.take_dirty();
    store.record_outcome("c", "dropped", false, 20);
    { auto gone = std::move(store); }
    // Committed after its store is gone: held must be written now, and dropped must not fall back
    // to the version without the failure.
    RoutingWeightStore::commit(std::move(held));
  }
  {
    auto store = RoutingWeightStore::load(path);
    ASSERT_TRUE(store.has_file());
    ASSERT_NE(store.find("c", "dropped"), nullptr);
    EXPECT_EQ(store.find("c", "dropped")->failure_count, 1u);
    EXPECT_EQ(store.find("c", "dropped")->success_count, 1u);
    ASSERT_NE(store.find("c", "held"), nullptr);
    store.record_outcome("c", "replaced", true, 10);
    // Assigning over a store must first write what the old one still has pending, just as
    // destroying it does; otherwise replaced would be lost.
    store = RoutingWeightStore::in_memory();
  }
  auto store = RoutingWeightStore::load(path);
  EXPECT_NE(store.find("c", "replaced"), nullptr);
  EXPECT_EQ(store.size(), 3u);
}

}  // namespace
}  // namespace halvex::learned_routing
