#include "routing/learned_routing/weight_store.hpp"

#include "base/file_lock.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"

#include <lmdb.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <queue>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace halvex::learned_routing {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = base::module_logger(base::log_targets::kLearnedRoutingWeightStore);
  return log;
}

// Score of a candidate the store knows nothing about: above a fresh record's, so that a provider
// never tried gets its first calls.
constexpr double kUnknownCandidateScore = 0.6;

// Address space reserved for the file; the file itself grows only as rows are written. A row's key
// is at most kMaxWeightRowKeyBytes and its value a few kilobytes at most (the same names, escaped,
// and the figures): two pages, 8 KiB, for the largest, so the store's bound of pairs fits in
// 800 MB, and the writer never meets a full map.
constexpr std::size_t kMapSize = std::size_t{1} << 30;

std::string lmdb_error(int rc) { return mdb_strerror(rc); }

std::string errno_text(int error) { return std::generic_category().message(error); }

// Hands out the current time once, read on first need, or a fixed time given by the caller.
class LazyClock {
 public:
  explicit LazyClock(std::optional<base::UtcTime> fixed = std::nullopt) : now_(fixed) {}
  base::UtcTime now() {
    if (!now_) now_ = base::now_utc();
    return *now_;
  }

 private:
  std::optional<base::UtcTime> now_;
};

std::optional<std::string> choose(const RoutingWeightStore& store, std::string_view capability,
                                  std::span<const std::string> candidates, LazyClock clock) {
  const std::string* best = nullptr;
  double best_score = 0.0;
  for (const auto& candidate : candidates) {
    double score = kUnknownCandidateScore;
    if (const auto* record = store.find(capability, candidate)) {
      // The clock matters only for an open breaker.
      const base::UtcTime now = record->circuit_open ? clock.now() : base::UtcTime{};
      if (record->circuit_holds_at(now)) continue;
      score = record->score_at(now);
      if (!(score > 0.0)) continue;  // zero, negative or not a number
    }
    if (!best || score > best_score) {
      best = &candidate;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

bool all_held(const RoutingWeightStore& store, std::string_view capability,
              std::span<const std::string> candidates, LazyClock clock) {
  if (candidates.empty()) return false;
  return std::all_of(candidates.begin(), candidates.end(), [&](const std::string& candidate) {
    const auto* record = store.find(capability, candidate);
    return record && record->circuit_open && record->circuit_holds_at(clock.now());
  });
}

}  // namespace

std::size_t WeightKeyHash::operator()(const WeightKeyView& key) const {
  const std::size_t first = std::hash<std::string_view>{}(key.first);
  const std::size_t second = std::hash<std::string_view>{}(key.second);
  return first ^ (second + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
}

std::string weight_row_key(std::string_view capability, std::string_view provider) {
  std::string key;
  key.reserve(capability.size() + 1 + provider.size());
  key.append(capability);
  key.push_back('\0');
  key.append(provider);
  return key;
}

// The open store file. The exclusive lock is taken on our own descriptor of the data file before
// LMDB opens it, so a second holder (another process, or a second store in this one, which LMDB
// itself must never see) is refused without waiting.
struct RoutingWeightStore::File {
  std::string path;
  base::ExclusiveFileLock lock;
  MDB_env* env = nullptr;
  std::atomic<std::uint64_t> commits{0};  // write transactions committed by `commit`
  // The numbers of the batches taken and not yet committed or let go, and the last number
  // given. Held only for a number's change, never across a write.
  std::mutex taken_mutex;
  std::uint64_t batches_taken = 0;
  std::set<std::uint64_t> outstanding;
  // Commits take turns; a row's key maps to the number of the batch that last wrote it, so that
  // a batch committed late never overwrites what a later batch wrote. A mark matters only to a
  // batch numbered below it that is still out, so it is kept only while there is one: the marks
  // are the rows written while an earlier batch is out, not every row ever written.
  std::mutex write_mutex;
  std::unordered_map<std::string, std::uint64_t> written_by;
  std::size_t marks_after_pruning = 0;  // marks kept by the last pruning pass

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (env) {
      mdb_env_sync(env, 1);
      mdb_env_close(env);
    }
  }

  // Opens or creates the file under the lock; none, with the reason in `error`, on failure.
  static std::unique_ptr<File> open(const std::filesystem::path& path, std::string& error);

  // Opens the records' table in `txn`, creating it when missing.
  int open_table(MDB_txn* txn, MDB_dbi* table) const {
    const std::string name(kRoutingWeightsTable);
    return mdb_dbi_open(txn, name.c_str(), MDB_CREATE, table);
  }
  // Opens the table of the pairs' places in the order of arrival, creating it when missing.
  int open_age_table(MDB_txn* txn, MDB_dbi* table) const {
    const std::string name(kRoutingWeightsAgeTable);
    return mdb_dbi_open(txn, name.c_str(), MDB_CREATE, table);
  }

  // A new batch's number, counted as out until released.
  std::uint64_t take_number() {
    const std::lock_guard held(taken_mutex);
    const std::uint64_t number = ++batches_taken;
    outstanding.insert(number);
    return number;
  }
  // The batch `number` is done with; the lowest number still out afterwards (none: above every
  // number given so far).
  std::uint64_t release(std::uint64_t number) {
    const std::lock_guard held(taken_mutex);
    outstanding.erase(number);
    return outstanding.empty() ? std::numeric_limits<std::uint64_t>::max() : *outstanding.begin();
  }
  // Forgets the marks no batch still out can be held back by: those of batches numbered at or
  // below the lowest one out. Caller holds write_mutex. A whole pass only once the marks have
  // doubled since the last, so that pruning costs each mark once.
  void prune_marks(std::uint64_t lowest_out) {
    if (lowest_out == std::numeric_limits<std::uint64_t>::max()) {
      // Nothing is out: no mark can matter, and the table gives its room back.
      if (written_by.bucket_count() > 64) {
        std::unordered_map<std::string, std::uint64_t>().swap(written_by);
      } else {
        written_by.clear();
      }
      marks_after_pruning = 0;
      return;
    }
    if (written_by.size() <= 2 * marks_after_pruning + 64) return;
    std::erase_if(written_by, [&](const auto& mark) { return mark.second <= lowest_out; });
    marks_after_pruning = written_by.size();
  }
};

namespace {

// A pair's place in the order of arrival as the age table stores it: eight bytes, big-endian.
std::string age_text(std::uint64_t age) {
  std::string text(8, '\0');
  for (int i = 7; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = static_cast<char>(age & 0xFF);
    age >>= 8;
  }
  return text;
}

std::optional<std::uint64_t> age_of(const MDB_val& value) {
  if (value.mv_size != 8) return std::nullopt;
  const auto* bytes = static_cast<const unsigned char*>(value.mv_data);
  std::uint64_t age = 0;
  for (std::size_t i = 0; i < 8; ++i) age = (age << 8) | bytes[i];
  return age;
}

std::string_view text_of(const MDB_val& value) {
  return {static_cast<const char*>(value.mv_data), value.mv_size};
}

// Where a row stands among the rows of a file being loaded: rows with a stored place first, by
// that place, then those without one, in key order.
struct LoadAge {
  bool stored = false;
  std::uint64_t rank = 0;  // the stored place, or the row's position in key order
  auto operator<=>(const LoadAge& other) const {
    if (stored != other.stored)
      return stored ? std::strong_ordering::less : std::strong_ordering::greater;
    return rank <=> other.rank;
  }
  bool operator==(const LoadAge&) const = default;
};

// Walks the records' table in key order beside the age table, which shares its keys: each row
// with its stored place, if any. An age row without a record (left by a writer that did not
// know the age table) is removed on the way. `visit(cursor, key, value, age)` may delete the
// current record through the cursor.
template <class Visit>
int walk_rows(MDB_txn* txn, MDB_dbi table, MDB_dbi age_table, Visit&& visit) {
  MDB_cursor* rows = nullptr;
  int rc = mdb_cursor_open(txn, table, &rows);
  if (rc != MDB_SUCCESS) return rc;
  MDB_cursor* ages = nullptr;
  rc = mdb_cursor_open(txn, age_table, &ages);
  if (rc != MDB_SUCCESS) {
    mdb_cursor_close(rows);
    return rc;
  }
  MDB_val age_key;
  MDB_val age_value;
  bool age_left = mdb_cursor_get(ages, &age_key, &age_value, MDB_FIRST) == MDB_SUCCESS;
  MDB_val key;
  MDB_val value;
  while (mdb_cursor_get(rows, &key, &value, MDB_NEXT) == MDB_SUCCESS) {
    const std::string_view row_key = text_of(key);
    std::optional<std::uint64_t> age;
    while (age_left && text_of(age_key) < row_key) {
      // After a delete the cursor stands on the next row, which MDB_NEXT gives.
      mdb_cursor_del(ages, 0);
      age_left = mdb_cursor_get(ages, &age_key, &age_value, MDB_NEXT) == MDB_SUCCESS;
    }
    if (age_left && text_of(age_key) == row_key) {
      age = age_of(age_value);
      age_left = mdb_cursor_get(ages, &age_key, &age_value, MDB_NEXT) == MDB_SUCCESS;
    }
    visit(rows, key, value, age);
  }
  while (age_left) {
    mdb_cursor_del(ages, 0);
    age_left = mdb_cursor_get(ages, &age_key, &age_value, MDB_NEXT) == MDB_SUCCESS;
  }
  mdb_cursor_close(ages);
  mdb_cursor_close(rows);
  return MDB_SUCCESS;
}

}  // namespace

RoutingWeightStore::Batch::Batch(Batch&& other) noexcept
    : file_(std::move(other.file_)),
      number_(std::exchange(other.number_, 0)),
      rows_(std::move(other.rows_)),
      removed_(std::move(other.removed_)) {
  other.file_.reset();
}

RoutingWeightStore::Batch& RoutingWeightStore::Batch::operator=(Batch&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    other.file_.reset();
    number_ = std::exchange(other.number_, 0);
    rows_ = std::move(other.rows_);
    removed_ = std::move(other.removed_);
  }
  return *this;
}

RoutingWeightStore::Batch::~Batch() { release(); }

void RoutingWeightStore::Batch::release() {
  if (file_ && number_ != 0) file_->release(number_);
  number_ = 0;
}

RoutingWeightStore::RoutingWeightStore(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}
RoutingWeightStore::RoutingWeightStore(RoutingWeightStore&&) noexcept = default;
RoutingWeightStore& RoutingWeightStore::operator=(RoutingWeightStore&& other) noexcept {
  if (this != &other) {
    flush();
    capacity_ = other.capacity_;
    weights_ = std::move(other.weights_);
    age_order_ = std::move(other.age_order_);
    other.age_order_.clear();
    unwritten_ages_ = std::move(other.unwritten_ages_);
    other.unwritten_ages_.clear();
    next_age_ = other.next_age_;
    removed_rows_ = std::move(other.removed_rows_);
    other.removed_rows_.clear();
    file_ = std::move(other.file_);
    dirty_ = std::move(other.dirty_);
    pending_updates_ = std::exchange(other.pending_updates_, 0);
    open_breakers_ = std::exchange(other.open_breakers_, 0);
    recount_breakers_ = std::exchange(other.recount_breakers_, false);
    handed_out_ = std::move(other.handed_out_);
    other.handed_out_.clear();
  }
  return *this;
}
RoutingWeightStore::~RoutingWeightStore() { flush(); }

RoutingWeightStore RoutingWeightStore::in_memory(std::size_t capacity) {
  return RoutingWeightStore(capacity);
}

RoutingWeightStore RoutingWeightStore::load(const std::filesystem::path& path,
                                            std::size_t capacity) {
  const std::string shown = path.string();
  std::string error;
  auto file = File::open(path, error);
  if (!file) {
    logger()->warn("Failed to open routing weights DB at {}: {} — falling back to in-memory", shown,
                   error);
    return in_memory(capacity);
  }

  RoutingWeightStore store(capacity);
  std::size_t beyond_bound = 0;
  MDB_txn* txn = nullptr;
  MDB_dbi table = 0;
  MDB_dbi age_table = 0;
  // Opening the tables may create them, so this is a write transaction. Rows that do not read as
  // a (capability, provider) record are skipped and stay in the file; a later persist of the
  // same pair replaces them.
  if (mdb_txn_begin(file->env, nullptr, 0, &txn) == MDB_SUCCESS) {
    if (file->open_table(txn, &table) == MDB_SUCCESS &&
        file->open_age_table(txn, &age_table) == MDB_SUCCESS) {
      using Pair = std::pair<WeightKey, ProviderWeight>;
      // The row as a pair and its record; none for a row that does not read.
      const auto read_row = [](const MDB_val& key, const MDB_val& value) -> std::optional<Pair> {
        const std::string_view key_text = text_of(key);
        const auto nul = key_text.find('\0');
        if (nul == std::string_view::npos || !base::is_valid_utf8(key_text)) return std::nullopt;
        auto record = ProviderWeight::deserialize(text_of(value));
        if (!record) return std::nullopt;
        return Pair(WeightKey(key_text.substr(0, nul), key_text.substr(nul + 1)),
                    std::move(*record));
      };
      // A file holding more rows than the bound keeps the newest: a first walk finds the place
      // of the oldest row kept, holding only the places of the rows kept, never their names.
      std::optional<LoadAge> oldest_kept;
      MDB_stat stat{};
      if (mdb_stat(txn, table, &stat) == MDB_SUCCESS && stat.ms_entries > store.capacity_) {
        std::priority_queue<LoadAge, std::vector<LoadAge>, std::greater<>> newest;
        std::uint64_t position = 0;
        walk_rows(txn, table, age_table,
                  [&](MDB_cursor*, const MDB_val& key, const MDB_val& value,
                      std::optional<std::uint64_t> age) {
                    const LoadAge place{age.has_value(), age ? *age : position++};
                    if (!read_row(key, value)) return;
                    newest.push(place);
                    if (newest.size() > store.capacity_) newest.pop();
                  });
        if (newest.size() == store.capacity_) oldest_kept = newest.top();
      }
      std::vector<std::pair<LoadAge, WeightMap::value_type*>> loaded;
      std::uint64_t position = 0;
      walk_rows(txn, table, age_table,
                [&](MDB_cursor* cursor, const MDB_val& key, const MDB_val& value,
                    std::optional<std::uint64_t> age) {
                  const LoadAge place{age.has_value(), age ? *age : position++};
                  auto pair = read_row(key, value);
                  if (!pair) return;
                  // Older than the oldest kept: neither kept nor left in the file.
                  if (oldest_kept && place < *oldest_kept) {
                    if (mdb_cursor_del(cursor, 0) == MDB_SUCCESS) ++beyond_bound;
                    return;
                  }
                  auto& kept =
                      *store.weights_
                           .insert_or_assign(std::move(pair->first), std::move(pair->second))
                           .first;
                  loaded.emplace_back(place, &kept);
                });
      std::sort(loaded.begin(), loaded.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      // Rows without a place come after the others and are given theirs now, so that the next
      // load finds the same order.
      for (const auto& [place, pair] : loaded) {
        std::uint64_t age = place.rank;
        if (!place.stored) {
          age = store.next_age_;
          std::string row_key = weight_row_key(pair->first.first, pair->first.second);
          std::string stored_age = age_text(age);
          MDB_val key_val{row_key.size(), row_key.data()};
          MDB_val age_val{stored_age.size(), stored_age.data()};
          mdb_put(txn, age_table, &key_val, &age_val, 0);
        }
        store.next_age_ = std::max(store.next_age_, age + 1);
        store.age_order_.push_back(pair);
      }
      // Committing keeps the tables (and their handles) for later persists.
      if (mdb_txn_commit(txn) != MDB_SUCCESS) {
        store.weights_.clear();
        store.age_order_.clear();
        beyond_bound = 0;
      }
    } else {
      mdb_txn_abort(txn);
    }
  }
  store.file_ = std::move(file);
  store.recount_breakers_ = true;
  if (beyond_bound > 0) {
    logger()->warn(
        "Routing weights DB at {} held more than {} weights: the newest {} were loaded and {} "
        "removed",
        shown, store.capacity_, store.weights_.size(), beyond_bound);
  }
  logger()->debug("Loaded {} routing weights from {}", store.weights_.size(), shown);
  return store;
}

bool RoutingWeightStore::has_file() const { return file_ != nullptr; }

ProviderWeight& RoutingWeightStore::entry(std::string_view capability, std::string_view provider) {
  WeightMap::value_type* pair = pair_of(capability, provider);
  if (pair == nullptr) {
    unkept_ = ProviderWeight::new_record(std::string(capability), std::string(provider));
    return unkept_;
  }
  ProviderWeight& record = pair->second;
  handed_out_.try_emplace(&record, record.circuit_open);
  return record;
}

std::size_t RoutingWeightStore::open_breakers() {
  if (recount_breakers_) {
    open_breakers_ = static_cast<std::size_t>(
        std::count_if(weights_.begin(), weights_.end(),
                      [](const auto& pair) { return pair.second.circuit_open; }));
    recount_breakers_ = false;
  } else {
    for (const auto& [record, was_open] : handed_out_) {
      if (record->circuit_open == was_open) continue;
      if (record->circuit_open) {
        ++open_breakers_;
      } else if (open_breakers_ > 0) {
        --open_breakers_;
      }
    }
  }
  handed_out_.clear();
  return open_breakers_;
}

WeightMap::value_type* RoutingWeightStore::pair_of(std::string_view capability,
                                                   std::string_view provider) {
  auto found = weights_.find(WeightKeyView(capability, provider));
  if (found != weights_.end()) return &*found;
  if (capability.size() + 1 + provider.size() > kMaxWeightRowKeyBytes) return nullptr;
  if (weights_.size() >= capacity_) give_way_oldest();
  auto& pair =
      *weights_
           .emplace(WeightKey(capability, provider),
                    ProviderWeight::new_record(std::string(capability), std::string(provider)))
           .first;
  age_order_.push_back(&pair);
  if (file_) unwritten_ages_.emplace(&pair, next_age_++);
  return &pair;
}

void RoutingWeightStore::give_way_oldest() {
  if (age_order_.empty()) return;
  const WeightMap::value_type* oldest = age_order_.front();
  age_order_.pop_front();
  // Its breaker leaves the count as the count last saw it.
  bool counted_open = oldest->second.circuit_open;
  if (const auto handed = handed_out_.find(&oldest->second); handed != handed_out_.end()) {
    counted_open = handed->second;
    handed_out_.erase(handed);
  }
  if (!recount_breakers_ && counted_open && open_breakers_ > 0) --open_breakers_;
  dirty_.erase(oldest);
  unwritten_ages_.erase(oldest);
  if (file_) removed_rows_.push_back(weight_row_key(oldest->first.first, oldest->first.second));
  weights_.erase(weights_.find(WeightKeyView(oldest->first.first, oldest->first.second)));
}

const ProviderWeight* RoutingWeightStore::find(std::string_view capability,
                                               std::string_view provider) const {
  auto found = weights_.find(WeightKeyView(capability, provider));
  return found == weights_.end() ? nullptr : &found->second;
}

void RoutingWeightStore::persist(std::string_view capability, std::string_view provider) {
  if (!file_) return;
  const auto found = weights_.find(WeightKeyView(capability, provider));
  if (found == weights_.end()) return;
  mark_dirty(*found);
}

void RoutingWeightStore::mark_dirty(const WeightMap::value_type& pair) {
  if (!file_) return;
  dirty_.insert(&pair);
  ++pending_updates_;
}

RoutingWeightStore::Batch RoutingWeightStore::take_dirty() {
  Batch batch;
  pending_updates_ = 0;
  if (!file_ || (dirty_.empty() && removed_rows_.empty())) {
    dirty_.clear();
    removed_rows_.clear();
    return batch;
  }
  batch.file_ = file_;
  batch.number_ = file_->take_number();
  batch.removed_ = std::move(removed_rows_);
  removed_rows_.clear();
  batch.rows_.reserve(dirty_.size());
  // A pair that gives way loses its mark, so every marked pair is still in the map.
  for (const auto* pair : dirty_) {
    std::optional<std::uint64_t> age;
    if (const auto unwritten = unwritten_ages_.find(pair); unwritten != unwritten_ages_.end()) {
      age = unwritten->second;
      unwritten_ages_.erase(unwritten);
    }
    batch.rows_.push_back(
        {weight_row_key(pair->first.first, pair->first.second), pair->second, age});
  }
  dirty_.clear();
  return batch;
}

void RoutingWeightStore::commit(Batch batch) {
  if (!batch.file_ || batch.empty()) return;
  File& file = *batch.file_;
  const std::lock_guard turn(file.write_mutex);
  std::vector<const std::string*> written;
  written.reserve(batch.rows_.size());
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(file.env, nullptr, 0, &txn);
  if (rc == MDB_SUCCESS) {
    MDB_dbi table = 0;
    MDB_dbi age_table = 0;
    rc = file.open_table(txn, &table);
    if (rc == MDB_SUCCESS) rc = file.open_age_table(txn, &age_table);
    if (rc == MDB_SUCCESS) {
      const auto written_later = [&](const std::string& key) {
        const auto last = file.written_by.find(key);
        return last != file.written_by.end() && last->second > batch.number_;
      };
      // The pairs that gave way first: a pair that came back after it gave way is among the
      // rows below, and its row is written again.
      for (const std::string& key : batch.removed_) {
        if (written_later(key)) continue;
        MDB_val key_val{key.size(), const_cast<char*>(key.data())};
        const int removed = mdb_del(txn, table, &key_val, nullptr);
        if (removed == MDB_SUCCESS || removed == MDB_NOTFOUND) {
          mdb_del(txn, age_table, &key_val, nullptr);
          written.push_back(&key);
          continue;
        }
        logger()->warn("Failed to remove weight {}: {}", key, lmdb_error(removed));
      }
      for (auto& [key, record, age] : batch.rows_) {
        MDB_val key_val{key.size(), const_cast<char*>(key.data())};
        std::string stored_age = age ? age_text(*age) : std::string();
        MDB_val age_val{stored_age.size(), stored_age.data()};
        if (written_later(key)) {
          // The later batch wrote the row but not where it stands, which only this one knows.
          if (age) mdb_put(txn, age_table, &key_val, &age_val, MDB_NOOVERWRITE);
          continue;
        }
        std::string value = record.to_stored_text();
        MDB_val value_val{value.size(), value.data()};
        const int put = mdb_put(txn, table, &key_val, &value_val, 0);
        if (put == MDB_SUCCESS) {
          if (age) mdb_put(txn, age_table, &key_val, &age_val, 0);
          written.push_back(&key);
          continue;
        }
        // A row the file refuses (a key too long, say) is skipped, so that it does not cost the
        // rest of the batch; a failure that breaks the transaction fails the commit below.
        logger()->warn("Failed to persist weight {}: {}", key, lmdb_error(put));
      }
    }
    if (rc == MDB_SUCCESS) {
      // A commit frees the transaction whether or not it succeeds.
      rc = mdb_txn_commit(txn);
    } else {
      mdb_txn_abort(txn);
    }
  }
  const std::uint64_t number = batch.number_;
  batch.number_ = 0;
  const std::uint64_t lowest_out = file.release(number);
  if (rc == MDB_SUCCESS) {
    // Marks matter only to a batch taken before this one and still out.
    if (lowest_out < number) {
      for (const std::string* key : written) file.written_by[*key] = number;
    }
    file.prune_marks(lowest_out);
    file.commits.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  file.prune_marks(lowest_out);
  for (const auto& row : batch.rows_) {
    logger()->warn("Failed to persist weight {}: {}", row.key, lmdb_error(rc));
  }
}

void RoutingWeightStore::flush() {
  if (!file_) return;
  commit(take_dirty());
}

std::uint64_t RoutingWeightStore::commit_count() const {
  return file_ ? file_->commits.load(std::memory_order_relaxed) : 0;
}

std::size_t RoutingWeightStore::remembered_writes() const {
  if (!file_) return 0;
  const std::lock_guard turn(file_->write_mutex);
  return file_->written_by.size();
}

void RoutingWeightStore::record_outcome(std::string_view capability, std::string_view provider,
                                        bool success, std::uint64_t latency_ms) {
  learn_outcome(capability, provider, success, latency_ms, std::nullopt);
}

void RoutingWeightStore::record_outcome_at(std::string_view capability, std::string_view provider,
                                           bool success, std::uint64_t latency_ms,
                                           base::UtcTime now) {
  learn_outcome(capability, provider, success, latency_ms, now);
}

void RoutingWeightStore::learn_outcome(std::string_view capability, std::string_view provider,
                                       bool success, std::uint64_t latency_ms,
                                       std::optional<base::UtcTime> now) {
  WeightMap::value_type* kept = pair_of(capability, provider);
  if (kept == nullptr) return;
  WeightMap::value_type& pair = *kept;
  ProviderWeight& record = pair.second;
  const bool was_open = record.circuit_open;
  if (success) {
    ++record.success_count;
    record.consecutive_failures = 0;
    if (record.circuit_open) {
      record.circuit_open = false;
      record.circuit_opened_at.reset();
    }
    record.ewma_latency_ms = 0.3 * static_cast<double>(latency_ms) + 0.7 * record.ewma_latency_ms;
    record.ewma_error_rate = 0.7 * record.ewma_error_rate;
  } else {
    ++record.failure_count;
    if (record.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) {
      ++record.consecutive_failures;
    }
    record.ewma_error_rate = 0.7 * record.ewma_error_rate + 0.3;
    // Each further failure in a row restarts the breaker's window.
    if (record.consecutive_failures >= 5) {
      record.circuit_open = true;
      record.circuit_opened_at = now ? *now : base::now_utc();
    }
  }
  // A record handed out since the last count is counted from what it was then, with whatever
  // its holder and this outcome made of it.
  const bool handed_out = !handed_out_.empty() && handed_out_.contains(&record);
  if (record.circuit_open != was_open && !handed_out) {
    if (record.circuit_open) {
      ++open_breakers_;
    } else if (open_breakers_ > 0) {
      --open_breakers_;
    }
  }
  mark_dirty(pair);
}

std::optional<std::string> RoutingWeightStore::best_provider(
    std::string_view capability, std::span<const std::string> candidates) const {
  return choose(*this, capability, candidates, LazyClock());
}

std::optional<std::string> RoutingWeightStore::best_provider_at(
    std::string_view capability, std::span<const std::string> candidates, base::UtcTime now) const {
  return choose(*this, capability, candidates, LazyClock(now));
}

bool RoutingWeightStore::all_circuits_open(std::string_view capability,
                                           std::span<const std::string> candidates) const {
  return all_held(*this, capability, candidates, LazyClock());
}

bool RoutingWeightStore::all_circuits_open_at(std::string_view capability,
                                              std::span<const std::string> candidates,
                                              base::UtcTime now) const {
  return all_held(*this, capability, candidates, LazyClock(now));
}

void RoutingWeightStore::for_each(
    const std::function<void(const WeightKey&, const ProviderWeight&)>& visit) const {
  for (const auto& [key, record] : weights_) visit(key, record);
}

std::vector<ProviderWeight> snapshot_routing_weights(const RoutingWeightStore& store) {
  std::vector<ProviderWeight> records;
  records.reserve(store.size());
  for (const auto& [key, record] : store.weights()) records.push_back(record);
  return records;
}

std::unique_ptr<RoutingWeightStore::File> RoutingWeightStore::File::open(
    const std::filesystem::path& path, std::string& error) {
  auto file = std::make_unique<File>();
  file->path = path.string();
  // The parent directory is not created here: the data directory exists once resolved.
  auto lock = base::ExclusiveFileLock::take(path);
  if (!lock) {
    error = base::is_lock_held_elsewhere(lock.error())
                ? std::string("the store file is locked by another holder")
                : errno_text(lock.error().value());
    return nullptr;
  }
  file->lock = std::move(*lock);
  int rc = mdb_env_create(&file->env);
  if (rc != MDB_SUCCESS) {
    file->env = nullptr;
    error = lmdb_error(rc);
    return nullptr;
  }
  rc = mdb_env_set_maxdbs(file->env, 2);
  if (rc == MDB_SUCCESS) rc = mdb_env_set_mapsize(file->env, kMapSize);
  // One file beside its "-lock" file rather than a directory of its own. Every routed call
  // changes a weight, so commits are not flushed to the disk one by one (a flush per commit cost
  // more than the whole rest of a call): a commit is in the file as soon as it returns, for
  // this process and the next, and reaches the disk with the system's own write-back or at the
  // latest when the store closes. What a power loss can take is recent learning, which the
  // router learns again.
  if (rc == MDB_SUCCESS) {
    rc = mdb_env_open(file->env, file->path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0600);
  }
  if (rc != MDB_SUCCESS) {
    error = lmdb_error(rc);
    return nullptr;
  }
  return file;
}

}  // namespace halvex::learned_routing
