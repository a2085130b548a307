#pragma once

// The router's learned weights, one record per (capability, provider) pair, mirrored row by row
// into the single-file store `routing_weights.redb` so that learning survives a restart.
//
// The store takes no lock of its own: the router holds it behind a read-write lock (writers:
// `entry` + `persist`, `record_outcome`, `take_dirty`; readers: `best_provider`,
// `all_circuits_open`, the reports).
//
// A change is in memory at once, so the next selection sees it, but reaches the file in batches:
// every routed call changes a record, and a write transaction per call, taken under the router's
// exclusive lock on an event loop, cost more than the rest of the call. A changed pair is marked
// dirty; its owner takes the dirty records out as one batch under its lock (`take_dirty`) and
// writes the batch in one transaction after letting go (`commit`). What a crash can lose is the
// batch not yet written: recent learning, which the router learns again. A store dropped with
// its file writes what is still dirty.

#include "base/utc_time.hpp"
#include "routing/learned_routing/provider_weight.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvex::learned_routing {

// Pairs the store holds. Any client may add pairs (an announcement's cost hints and latency
// estimates name capabilities of its choosing), so past the bound a new pair takes the place of
// the oldest one, in memory and in the file: what is learned is relearned, while a store that
// refused new pairs would keep whatever filled it and never learn the providers that came later.
inline constexpr std::size_t kMaxRoutingWeights = 100'000;
// The longest row key the store file takes (LMDB's key bound): a pair whose capability and
// provider names are longer together is neither kept nor learned, so that memory holds what the
// file holds and no pair costs more than this in names.
inline constexpr std::size_t kMaxWeightRowKeyBytes = 511;

// The store file's name in the data directory.
inline constexpr std::string_view kRoutingWeightsFileName = "routing_weights.redb";
// The table of the store file that holds the records, one row per pair.
inline constexpr std::string_view kRoutingWeightsTable = "routing_weights";
// The table beside it that holds each pair's place in the order in which pairs came (row key ->
// eight-byte big-endian number, the higher the later), so that after a restart the oldest pair is
// still the first to give way. A reader that knows only the records' table reads the file as it
// always did; a file without this table (written before it existed) is read in key order.
inline constexpr std::string_view kRoutingWeightsAgeTable = "routing_weights_age";

// (capability, provider), compared byte for byte.
using WeightKey = std::pair<std::string, std::string>;
using WeightKeyView = std::pair<std::string_view, std::string_view>;

struct WeightKeyHash {
  using is_transparent = void;
  std::size_t operator()(const WeightKey& key) const { return (*this)(WeightKeyView(key)); }
  std::size_t operator()(const WeightKeyView& key) const;
};
struct WeightKeyEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::string_view(a.first) == std::string_view(b.first) &&
           std::string_view(a.second) == std::string_view(b.second);
  }
};

using WeightMap = std::unordered_map<WeightKey, ProviderWeight, WeightKeyHash, WeightKeyEqual>;

// The row key of a pair in the store file: capability, one NUL byte, provider.
std::string weight_row_key(std::string_view capability, std::string_view provider);

class RoutingWeightStore {
  struct File;

 public:
  // Records taken out of the store to be written together; see `take_dirty` and `commit`. It
  // keeps the store file open while it lives, so it may be written after the store is gone.
  class Batch {
   public:
    Batch() = default;
    Batch(Batch&& other) noexcept;
    Batch& operator=(Batch&& other) noexcept;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // A batch let go without being committed no longer holds back what later batches forget.
    ~Batch();
    bool empty() const { return rows_.empty() && removed_.empty(); }
    std::size_t size() const { return rows_.size() + removed_.size(); }

   private:
    friend class RoutingWeightStore;
    struct Row {
      std::string key;
      ProviderWeight record;
      // The pair's place in the order of arrival, written with its first row.
      std::optional<std::uint64_t> age;
    };
    // Tells the file that this batch is done with, once.
    void release();
    std::shared_ptr<File> file_;
    std::uint64_t number_ = 0;  // batches of one file are numbered as they are taken
    std::vector<Row> rows_;
    std::vector<std::string> removed_;  // row keys of pairs that gave way
  };

  // Opens or creates the store file at `path` under an exclusive, non-waiting lock and loads its
  // rows in the order the pairs came, at most `capacity`: a file holding more (written before the
  // store had its bound, or with a larger one) keeps the newest and has the rest removed, with a
  // warning, so that neither memory nor the file holds more than the bound. Rows without a place
  // in that order (a file written before it was kept) come after those with one, in key order,
  // and are given their places in the file. When the file cannot be opened (missing directory,
  // locked by another process, not a store) it warns and gives the empty in-memory store.
  static RoutingWeightStore load(const std::filesystem::path& path,
                                 std::size_t capacity = kMaxRoutingWeights);
  // An empty store that persists nothing.
  static RoutingWeightStore in_memory(std::size_t capacity = kMaxRoutingWeights);

  // Pairs the store holds before a new one takes the oldest one's place.
  std::size_t capacity() const { return capacity_; }

  RoutingWeightStore(RoutingWeightStore&&) noexcept;
  RoutingWeightStore& operator=(RoutingWeightStore&&) noexcept;
  RoutingWeightStore(const RoutingWeightStore&) = delete;
  RoutingWeightStore& operator=(const RoutingWeightStore&) = delete;
  // Writes what is still marked, then closes the file and lets go of its lock (once no batch
  // taken from it is still held).
  ~RoutingWeightStore();

  // True when the store has its file (changes are persisted).
  bool has_file() const;

  // The pair's record, inserted with new-record values when missing (at capacity, the oldest
  // pair gives way first). Does not persist. For a pair whose row key would pass
  // kMaxWeightRowKeyBytes, a new record that the store does not keep: changing it changes
  // nothing.
  ProviderWeight& entry(std::string_view capability, std::string_view provider);

  // Records whose breaker is marked open (`circuit_open`), whether or not it still holds. Kept
  // as outcomes open and close breakers; a record `entry` handed out, which its caller may have
  // changed, is looked at again here, that record alone, so that the count costs what changed
  // and never a pass over every record. The caller holds the store's write lock.
  std::size_t open_breakers();
  // Marks the pair's record to be written with the next batch; nothing without a file or
  // without a record. Counts one pending update.
  void persist(std::string_view capability, std::string_view provider);

  // Updates marked since the last batch was taken (a pair changed twice counts twice): the
  // owner writes a batch early once this grows large.
  std::size_t pending_updates() const { return pending_updates_; }
  // Pairs marked since the last batch was taken.
  std::size_t dirty_pairs() const { return dirty_.size(); }

  // Copies the current record of every marked pair out as one batch and clears the marks. The
  // caller holds the store's write lock; the batch is written after it lets go. Empty without a
  // file.
  Batch take_dirty();
  // Writes the batch in one transaction; needs no lock of the store, and batches may be
  // committed in any order and from any thread: a row that a batch taken later has already
  // written is left as that batch wrote it. A row that cannot be written, or a transaction that
  // fails, is logged per pair ("Failed to persist weight {key}: {reason}") and leaves memory
  // ahead of the file; the pair is written again when it next changes.
  static void commit(Batch batch);
  // take_dirty then commit, at once (tools, tests, and the store's own end).
  void flush();
  // Write transactions committed to this store's file since it was opened (0 without a file).
  std::uint64_t commit_count() const;
  // Rows whose last writing batch the file remembers, so that a batch taken before it and
  // committed after it leaves the row alone: only rows written while such an earlier batch is
  // still out, never more than those batches hold (0 without a file).
  std::size_t remembered_writes() const;

  // Learns from one forwarded call and marks the pair for the next batch.
  void record_outcome(std::string_view capability, std::string_view provider, bool success,
                      std::uint64_t latency_ms);
  void record_outcome_at(std::string_view capability, std::string_view provider, bool success,
                         std::uint64_t latency_ms, base::UtcTime now);

  // The candidate with the highest score (earlier one on ties); an unknown candidate scores 0.6;
  // a held breaker or a score of 0 or less rules a candidate out. None when all are ruled out.
  std::optional<std::string> best_provider(std::string_view capability,
                                           std::span<const std::string> candidates) const;
  std::optional<std::string> best_provider_at(std::string_view capability,
                                              std::span<const std::string> candidates,
                                              base::UtcTime now) const;

  // True when there are candidates and every one has a record whose breaker holds.
  bool all_circuits_open(std::string_view capability,
                         std::span<const std::string> candidates) const;
  bool all_circuits_open_at(std::string_view capability, std::span<const std::string> candidates,
                            base::UtcTime now) const;

  // Read-only views for the router's reports.
  const ProviderWeight* find(std::string_view capability, std::string_view provider) const;
  const WeightMap& weights() const { return weights_; }
  std::size_t size() const { return weights_.size(); }
  // Calls `visit` for every (key, record), in the map's order.
  void for_each(const std::function<void(const WeightKey&, const ProviderWeight&)>& visit) const;

 private:
  explicit RoutingWeightStore(std::size_t capacity);

  // The pair's key and record, inserted with new-record values when missing; none for a pair
  // the store does not keep (its row key would be too long).
  WeightMap::value_type* pair_of(std::string_view capability, std::string_view provider);
  // persist for a pair known to have a record.
  void mark_dirty(const WeightMap::value_type& pair);
  // Takes the oldest pair out of memory, its row out of the file with the next batch.
  void give_way_oldest();
  // record_outcome_at; without `now`, the clock is read only when the outcome opens the breaker,
  // the one use of the time, so that a call that succeeds reads no clock here.
  void learn_outcome(std::string_view capability, std::string_view provider, bool success,
                     std::uint64_t latency_ms, std::optional<base::UtcTime> now);

  std::size_t capacity_ = kMaxRoutingWeights;
  // What entry hands out for a pair the store does not keep.
  ProviderWeight unkept_;
  WeightMap weights_;
  // Every pair, the oldest first. A pair never moves in the map, so its address names it.
  std::deque<const WeightMap::value_type*> age_order_;
  // With a file: the places in the order of arrival of the pairs whose row the file does not hold
  // yet, written with their first row; and the place the next new pair takes.
  std::unordered_map<const WeightMap::value_type*, std::uint64_t> unwritten_ages_;
  std::uint64_t next_age_ = 1;
  // Row keys of the pairs that gave way since the last batch was taken.
  std::vector<std::string> removed_rows_;
  std::size_t open_breakers_ = 0;
  bool recount_breakers_ = false;  // the records were loaded: the first count is a whole pass
  // Records handed out by `entry` since the last count, each with whether its breaker was open
  // when first handed out. A record never moves in the map, so its address names it.
  std::unordered_map<const ProviderWeight*, bool> handed_out_;
  std::shared_ptr<File> file_;
  // The pairs changed since the last batch. A pair never moves in the map, so its address names
  // it, and marking it costs no second lookup of its names.
  std::unordered_set<const WeightMap::value_type*> dirty_;
  std::size_t pending_updates_ = 0;
};

// A copy of every record, in the map's order.
std::vector<ProviderWeight> snapshot_routing_weights(const RoutingWeightStore& store);

}  // namespace halvex::learned_routing
