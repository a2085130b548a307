#include "graph/metrics/metrics_store.hpp"

#include "base/file_lock.hpp"
#include "base/json/decode.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>
#include <lmdb.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace halvex::metrics {

namespace bj = boost::json;
using base::ErrorChain;

namespace {

ErrorChain lmdb_error(int rc) { return ErrorChain::because(mdb_strerror(rc)); }

ErrorChain lmdb_error(int rc, std::string context) {
  return lmdb_error(rc).context(std::move(context));
}

const json::RecordShape kNodeRecordShape{
    "struct NodeExecutionRecord",
    {"graph_name", "node_id", "duration_ms", "success", "executed_at"},
    5,
};

json::Decoded<NodeExecutionRecord> decode_node_record(std::string_view text) {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kRecord;
  auto document = json::read_document(text, options);
  if (!document) return document.error();
  if (auto unique = json::no_duplicate(*document, ""); !unique) return unique.error();
  auto fields = json::record_fields(document->value, kNodeRecordShape);
  if (!fields) return fields.error();
  if (document->value.is_array() && document->value.get_array().size() != 5) {
    return json::invalid_length(document->value.get_array().size(),
                                "struct NodeExecutionRecord with 5 elements");
  }

  NodeExecutionRecord record;
  auto member = [&](std::size_t index) { return fields->required(index); };
  auto graph_name = member(0);
  if (!graph_name) return graph_name.error();
  auto node_id = member(1);
  if (!node_id) return node_id.error();
  auto duration = member(2);
  if (!duration) return duration.error();
  auto success = member(3);
  if (!success) return success.error();
  auto executed_at = member(4);
  if (!executed_at) return executed_at.error();

  auto graph_text = json::get_string(**graph_name);
  if (!graph_text) return graph_text.error();
  auto node_text = json::get_string(**node_id);
  if (!node_text) return node_text.error();
  auto duration_ms = json::get_int<std::uint64_t>(**duration);
  if (!duration_ms) return duration_ms.error();
  auto succeeded = json::get_bool(**success);
  if (!succeeded) return succeeded.error();
  auto time_text = json::get_string(**executed_at);
  if (!time_text) return time_text.error();
  auto time = base::parse_rfc3339(*time_text);
  if (!time) return json::ReadError::because(std::string(base::message(time.error())));

  record.graph_name = std::move(*graph_text);
  record.node_id = std::move(*node_text);
  record.duration_ms = *duration_ms;
  record.success = *succeeded;
  record.executed_at = *time;
  return record;
}

std::string exec_key(std::string_view graph_name, std::int64_t id) {
  return fmt::format("exec:{}:{}", graph_name, id);
}

std::string node_exec_key(std::string_view graph_name, std::string_view node_id,
                          std::int64_t phase_started_at_ms, std::int64_t recorded_ms) {
  return fmt::format("node_exec:{}:{}:{}:{}", graph_name, node_id, phase_started_at_ms,
                     recorded_ms);
}

MDB_val as_val(std::string_view text) {
  return MDB_val{text.size(), const_cast<char*>(text.data())};
}

std::string_view as_text(const MDB_val& val) {
  return {static_cast<const char*>(val.mv_data), val.mv_size};
}

void append_be(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

std::uint64_t read_be(std::string_view bytes) {
  std::uint64_t value = 0;
  for (const char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
  return value;
}

// Whose records a record is, in the kept table: a node ("n", the graph name's length in four
// bytes, the graph name, the node id) or a graph ("g", its name). Unambiguous where the record
// keys are not ("a:b"/"c" and "a"/"b:c").
std::string node_owner(std::string_view graph_name, std::string_view node_id) {
  std::string id = "n";
  append_be(id, graph_name.size(), 4);
  id.append(graph_name);
  id.append(node_id);
  return id;
}

std::string graph_owner(std::string_view graph_name) { return "g" + std::string(graph_name); }

// The rows of the kept table: an owner's own row under "o" + owner, its place in the order of
// recording under "a" + the place in eight bytes (big-endian, so that the oldest comes first),
// holding the owner.
std::string owner_row_key(std::string_view owner) { return "o" + std::string(owner); }

std::string order_row_key(std::uint64_t age) {
  std::string key = "a";
  append_be(key, age, 8);
  return key;
}

// An owner's row: its place, how many of its runs are records, and, for a node, the runs folded
// into its summary. Five numbers of eight bytes.
struct OwnerRow {
  std::uint64_t age = 0;
  std::uint64_t runs = 0;
  std::uint64_t folded_count = 0;
  std::uint64_t folded_successes = 0;
  std::uint64_t folded_duration_ms = 0;

  std::string text() const {
    std::string out;
    for (const std::uint64_t value :
         {age, runs, folded_count, folded_successes, folded_duration_ms}) {
      append_be(out, value, 8);
    }
    return out;
  }
  static std::optional<OwnerRow> read(std::string_view bytes) {
    if (bytes.size() != 40) return std::nullopt;
    OwnerRow row;
    std::uint64_t* fields[] = {&row.age, &row.runs, &row.folded_count, &row.folded_successes,
                               &row.folded_duration_ms};
    for (std::size_t i = 0; i < 5; ++i) *fields[i] = read_be(bytes.substr(8 * i, 8));
    return row;
  }
};

// One run as far as a summary counts it.
struct RunFigures {
  bool success = false;
  std::uint64_t duration_ms = 0;
};

// The records of one owner: the prefix of their keys and, for a record under it, its figures when
// it is one of this owner's (a record that does not decode, or another owner's sharing the
// prefix, is none).
struct OwnerRecords {
  std::string prefix;
  std::function<std::optional<RunFigures>(std::string_view value)> figures;
};

OwnerRecords node_records(std::string graph_name, std::string node_id) {
  std::string prefix = fmt::format("node_exec:{}:{}:", graph_name, node_id);
  return {std::move(prefix),
          [graph = std::move(graph_name),
           node = std::move(node_id)](std::string_view value) -> std::optional<RunFigures> {
            auto record = decode_node_record(value);
            if (!record || record->graph_name != graph || record->node_id != node) {
              return std::nullopt;
            }
            return RunFigures{record->success, record->duration_ms};
          }};
}

OwnerRecords graph_records(std::string graph_name) {
  std::string prefix = fmt::format("exec:{}:", graph_name);
  return {std::move(prefix),
          [graph = std::move(graph_name)](std::string_view value) -> std::optional<RunFigures> {
            auto document = json::read(value);
            if (!document || !document->is_object()) return std::nullopt;
            const auto* name = document->get_object().if_contains("graph_name");
            if (name == nullptr || !name->is_string() || name->get_string() != graph) {
              return std::nullopt;
            }
            return RunFigures{};
          }};
}

// The records of the owner an owner id names.
std::optional<OwnerRecords> records_of(std::string_view owner) {
  if (owner.starts_with('g')) return graph_records(std::string(owner.substr(1)));
  if (!owner.starts_with('n') || owner.size() < 5) return std::nullopt;
  const std::uint64_t graph_size = read_be(owner.substr(1, 4));
  if (graph_size > owner.size() - 5) return std::nullopt;
  return node_records(std::string(owner.substr(5, graph_size)),
                      std::string(owner.substr(5 + graph_size)));
}

// Aborts a transaction that was not committed.
class TxnGuard {
 public:
  explicit TxnGuard(MDB_txn* txn) : txn_(txn) {}
  TxnGuard(const TxnGuard&) = delete;
  TxnGuard& operator=(const TxnGuard&) = delete;
  ~TxnGuard() {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
  }
  MDB_txn* get() const { return txn_; }
  // A commit frees the transaction whether it succeeds or not.
  int commit() { return mdb_txn_commit(std::exchange(txn_, nullptr)); }

 private:
  MDB_txn* txn_;
};

}  // namespace

std::int64_t unix_millis(base::UtcTime time) {
  return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

std::string write_node_record(const NodeExecutionRecord& record) {
  bj::object value;
  value["graph_name"] = record.graph_name;
  value["node_id"] = record.node_id;
  value["duration_ms"] = record.duration_ms;
  value["success"] = record.success;
  value["executed_at"] = base::to_rfc3339(record.executed_at);
  return json::to_text(value);
}

base::Result<NodeExecutionRecord> read_node_record(std::string_view text) {
  auto record = decode_node_record(text);
  if (!record) return ErrorChain::from_json(record.error().message);
  return std::move(*record);
}

// The open file: the lock is taken before LMDB opens the file and let go after LMDB has closed
// it (members are destroyed after the destructor's body).
struct MetricsStore::File {
  base::ExclusiveFileLock lock;
  MDB_env* env = nullptr;
  MDB_dbi table = 0;
  MDB_dbi kept = 0;
  MetricsBounds bounds;
  // Every transaction holds this shared; growing the map holds it alone, since LMDB may change
  // the map size only while no transaction of the process is open.
  mutable std::shared_mutex resizing;

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (env != nullptr) mdb_env_close(env);
  }

  // Doubles the map, unless another writer already grew it past `seen`.
  int grow(std::size_t seen) const {
    const std::unique_lock alone(resizing);
    MDB_envinfo info;
    if (int rc = mdb_env_info(env, &info); rc != MDB_SUCCESS) return rc;
    if (info.me_mapsize > seen) return MDB_SUCCESS;
    return mdb_env_set_mapsize(env, info.me_mapsize * 2);
  }

  std::size_t map_size() const {
    MDB_envinfo info;
    if (mdb_env_info(env, &info) != MDB_SUCCESS) return 0;
    return info.me_mapsize;
  }

  // One record in a write transaction of its own, committed durably, with what keeps its owner's
  // records bounded; a full map is grown and the whole transaction made again.
  base::Result<void> put(std::string_view key, std::string_view value,
                         std::string_view insert_failed, const std::string& owner,
                         const OwnerRecords& records, bool keeps_summary) const {
    for (;;) {
      const std::size_t seen = map_size();
      int rc = MDB_SUCCESS;
      {
        const std::shared_lock shared(resizing);
        MDB_txn* raw = nullptr;
        rc = mdb_txn_begin(env, nullptr, 0, &raw);
        if (rc != MDB_SUCCESS) return lmdb_error(rc, "Failed to begin write transaction");
        TxnGuard txn(raw);
        // The tables made at open stay: nothing drops them, and their handles serve every
        // transaction of the file (opening them again in each would race with the readers).
        MDB_val key_val = as_val(key);
        MDB_val value_val = as_val(value);
        rc = mdb_put(txn.get(), table, &key_val, &value_val, MDB_NOOVERWRITE);
        if (rc == MDB_KEYEXIST) {
          // The same run's key again (within one millisecond): the later record stays, and the
          // runs are as many as before. The refused put pointed `value_val` at the stored record.
          value_val = as_val(value);
          rc = mdb_put(txn.get(), table, &key_val, &value_val, 0);
        } else if (rc == MDB_SUCCESS) {
          rc = keep_run(txn.get(), owner, records, keeps_summary);
        }
        if (rc != MDB_SUCCESS && rc != MDB_MAP_FULL) {
          return lmdb_error(rc, std::string(insert_failed));
        }
        if (rc == MDB_SUCCESS) {
          rc = txn.commit();
          if (rc != MDB_SUCCESS && rc != MDB_MAP_FULL) {
            return lmdb_error(rc, "Failed to commit transaction");
          }
        }
      }
      if (rc == MDB_SUCCESS) return {};
      if (int grown = grow(seen); grown != MDB_SUCCESS) {
        return lmdb_error(grown, std::string(insert_failed));
      }
    }
  }

 private:
  // Counts one more run of `owner`, just stored, and keeps the bounds: the owner becomes the one
  // recorded last; a new owner past the bound has the one recorded least recently give way; past
  // kept_runs its oldest record goes, into its summary when it keeps one.
  int keep_run(MDB_txn* txn, const std::string& owner, const OwnerRecords& records,
               bool keeps_summary) const {
    const std::string owner_key = owner_row_key(owner);
    MDB_val key_val = as_val(owner_key);
    MDB_val found;
    OwnerRow row;
    int rc = mdb_get(txn, kept, &key_val, &found);
    if (rc == MDB_SUCCESS) {
      row = OwnerRow::read(as_text(found)).value_or(OwnerRow{});
      const std::string old_place = order_row_key(row.age);
      MDB_val old_val = as_val(old_place);
      mdb_del(txn, kept, &old_val, nullptr);
      ++row.runs;
    } else if (rc == MDB_NOTFOUND) {
      // New here, or written before its runs were counted: its records are counted now.
      rc = for_each_record(txn, records, [&](MDB_cursor*, const RunFigures&) {
        ++row.runs;
        return true;
      });
      if (rc != MDB_SUCCESS) return rc;
      MDB_stat stat{};
      rc = mdb_stat(txn, kept, &stat);
      if (rc != MDB_SUCCESS) return rc;
      // Two rows per owner.
      if (stat.ms_entries / 2 >= bounds.owners) {
        rc = give_way_oldest(txn);
        if (rc != MDB_SUCCESS) return rc;
      }
    } else {
      return rc;
    }
    row.age = next_place(txn);
    const std::string place = order_row_key(row.age);
    MDB_val place_val = as_val(place);
    MDB_val owner_val = as_val(owner);
    rc = mdb_put(txn, kept, &place_val, &owner_val, 0);
    if (rc != MDB_SUCCESS) return rc;
    while (row.runs > bounds.kept_runs) {
      bool folded = false;
      rc = for_each_record(txn, records, [&](MDB_cursor* cursor, const RunFigures& run) {
        if (keeps_summary) {
          ++row.folded_count;
          if (run.success) ++row.folded_successes;
          row.folded_duration_ms += run.duration_ms;
        }
        folded = mdb_cursor_del(cursor, 0) == MDB_SUCCESS;
        return false;
      });
      if (rc != MDB_SUCCESS) return rc;
      if (!folded) break;
      --row.runs;
    }
    const std::string owner_text = row.text();
    MDB_val row_val = as_val(owner_text);
    return mdb_put(txn, kept, &key_val, &row_val, 0);
  }

  // The place after the last one given; 1 in an empty order.
  std::uint64_t next_place(MDB_txn* txn) const {
    MDB_cursor* cursor = nullptr;
    if (mdb_cursor_open(txn, kept, &cursor) != MDB_SUCCESS) return 1;
    const std::unique_ptr<MDB_cursor, void (*)(MDB_cursor*)> guard(cursor, mdb_cursor_close);
    // The order rows ("a" + place) sort before the owner rows ("o" + owner).
    const std::string past = "b";
    MDB_val key = as_val(past);
    MDB_val value;
    int rc = mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE);
    rc = rc == MDB_SUCCESS ? mdb_cursor_get(cursor, &key, &value, MDB_PREV)
                           : mdb_cursor_get(cursor, &key, &value, MDB_LAST);
    if (rc != MDB_SUCCESS) return 1;
    const std::string_view last = as_text(key);
    if (last.size() != 9 || last.front() != 'a') return 1;
    return read_be(last.substr(1)) + 1;
  }

  // Removes the owner recorded least recently, with its records.
  int give_way_oldest(MDB_txn* txn) const {
    MDB_cursor* cursor = nullptr;
    int rc = mdb_cursor_open(txn, kept, &cursor);
    if (rc != MDB_SUCCESS) return rc;
    const std::unique_ptr<MDB_cursor, void (*)(MDB_cursor*)> guard(cursor, mdb_cursor_close);
    MDB_val key;
    MDB_val value;
    rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST);
    if (rc == MDB_NOTFOUND) return MDB_SUCCESS;
    if (rc != MDB_SUCCESS) return rc;
    if (!as_text(key).starts_with('a')) return MDB_SUCCESS;
    const std::string owner(as_text(value));
    rc = mdb_cursor_del(cursor, 0);
    if (rc != MDB_SUCCESS) return rc;
    const std::string owner_key = owner_row_key(owner);
    MDB_val owner_val = as_val(owner_key);
    rc = mdb_del(txn, kept, &owner_val, nullptr);
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return rc;
    const auto records = records_of(owner);
    if (!records) return MDB_SUCCESS;
    return for_each_record(txn, *records, [](MDB_cursor* records_cursor, const RunFigures&) {
      mdb_cursor_del(records_cursor, 0);
      return true;
    });
  }

 public:
  // Calls `visit(cursor, figures)` for each of the owner's records in key order, the cursor on
  // it (it may delete it), while `visit` returns true.
  template <class Visit>
  int for_each_record(MDB_txn* txn, const OwnerRecords& records, Visit&& visit) const {
    MDB_cursor* cursor = nullptr;
    int rc = mdb_cursor_open(txn, table, &cursor);
    if (rc != MDB_SUCCESS) return rc;
    const std::unique_ptr<MDB_cursor, void (*)(MDB_cursor*)> guard(cursor, mdb_cursor_close);
    MDB_val key = as_val(records.prefix);
    MDB_val value;
    rc = mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE);
    while (rc == MDB_SUCCESS && as_text(key).starts_with(records.prefix)) {
      if (const auto run = records.figures(as_text(value))) {
        if (!visit(cursor, *run)) return MDB_SUCCESS;
        // A deleted record leaves the cursor on the next one, which MDB_NEXT gives.
      }
      rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT);
    }
    return rc == MDB_NOTFOUND || rc == MDB_SUCCESS ? MDB_SUCCESS : rc;
  }
};

base::Result<MetricsStore> MetricsStore::open(const std::filesystem::path& path) {
  return open(path, 0);
}

base::Result<MetricsStore> MetricsStore::open(const std::filesystem::path& path,
                                              std::size_t map_bytes) {
  return open(path, map_bytes, MetricsBounds{});
}

base::Result<MetricsStore> MetricsStore::open(const std::filesystem::path& path,
                                              std::size_t map_bytes, MetricsBounds bounds) {
  constexpr std::string_view kOpenFailed = "Failed to open metrics database";
  auto file = std::make_shared<File>();
  file->bounds = bounds;
  file->bounds.owners = std::max<std::size_t>(file->bounds.owners, 1);
  auto lock = base::ExclusiveFileLock::take(path);
  if (!lock) {
    const std::string reason = base::is_lock_held_elsewhere(lock.error())
                                   ? fmt::format("{} is held by another handle", path.string())
                                   : fmt::format("{}: {}", path.string(), lock.error().message());
    return ErrorChain::because(reason).context(std::string(kOpenFailed));
  }
  file->lock = std::move(*lock);

  int rc = mdb_env_create(&file->env);
  if (rc != MDB_SUCCESS) {
    file->env = nullptr;
    return lmdb_error(rc, std::string(kOpenFailed));
  }
  rc = mdb_env_set_maxdbs(file->env, 2);
  if (rc == MDB_SUCCESS && map_bytes != 0) rc = mdb_env_set_mapsize(file->env, map_bytes);
  if (rc == MDB_SUCCESS) rc = mdb_env_open(file->env, path.c_str(), MDB_NOSUBDIR, 0600);
  if (rc != MDB_SUCCESS) return lmdb_error(rc, std::string(kOpenFailed));

  MDB_txn* raw = nullptr;
  rc = mdb_txn_begin(file->env, nullptr, 0, &raw);
  if (rc != MDB_SUCCESS) return lmdb_error(rc, "Failed to initialize metrics database");
  TxnGuard txn(raw);
  const std::string name(kMetricsTable);
  rc = mdb_dbi_open(txn.get(), name.c_str(), MDB_CREATE, &file->table);
  if (rc != MDB_SUCCESS) return lmdb_error(rc, "Failed to create metrics table");
  const std::string kept_name(kMetricsKeptTable);
  rc = mdb_dbi_open(txn.get(), kept_name.c_str(), MDB_CREATE, &file->kept);
  if (rc != MDB_SUCCESS) return lmdb_error(rc, "Failed to create metrics table");
  rc = txn.commit();
  if (rc != MDB_SUCCESS) return lmdb_error(rc, "Failed to commit initialization");
  return MetricsStore(std::move(file));
}

base::Result<void> MetricsStore::record_execution(std::string_view graph_name,
                                                  const ExecutionOutcome& outcome,
                                                  std::uint64_t duration_ms) const {
  const base::UtcTime id_time = base::now_utc();
  const base::UtcTime executed_at = base::now_utc();
  return record_execution_at(graph_name, outcome, duration_ms, id_time, executed_at);
}

base::Result<void> MetricsStore::record_execution_at(std::string_view graph_name,
                                                     const ExecutionOutcome& outcome,
                                                     std::uint64_t duration_ms,
                                                     base::UtcTime id_time,
                                                     base::UtcTime executed_at) const {
  const std::int64_t id = unix_millis(id_time);
  bj::object value;
  value["id"] = id;
  value["graph_name"] = graph_name;
  value["success"] = outcome.success;
  value["duration_ms"] = duration_ms;
  value["executed_at"] = base::to_rfc3339(executed_at);
  value["metadata"] = json::to_text(outcome.metadata);
  return file_->put(exec_key(graph_name, id), json::to_text(value),
                    "Failed to insert execution record", graph_owner(graph_name),
                    graph_records(std::string(graph_name)), false);
}

base::Result<void> MetricsStore::record_node_execution(std::string_view graph_name,
                                                       std::string_view node_id,
                                                       std::int64_t phase_started_at_ms,
                                                       std::uint64_t duration_ms,
                                                       bool success) const {
  return record_node_execution_at(graph_name, node_id, phase_started_at_ms, duration_ms, success,
                                  base::now_utc());
}

base::Result<void> MetricsStore::record_node_execution_at(std::string_view graph_name,
                                                          std::string_view node_id,
                                                          std::int64_t phase_started_at_ms,
                                                          std::uint64_t duration_ms, bool success,
                                                          base::UtcTime now) const {
  NodeExecutionRecord record{std::string(graph_name), std::string(node_id), duration_ms, success,
                             now};
  return file_->put(node_exec_key(graph_name, node_id, phase_started_at_ms, unix_millis(now)),
                    write_node_record(record), "Failed to insert node execution record",
                    node_owner(graph_name, node_id),
                    node_records(std::string(graph_name), std::string(node_id)), true);
}

base::Result<std::optional<NodeStats>> MetricsStore::node_stats(std::string_view graph_name,
                                                                std::string_view node_id) const {
  const std::string prefix = fmt::format("node_exec:{}:{}:", graph_name, node_id);
  // The first key past every key with the prefix: its final ':' bumped to ';'.
  std::string end = prefix;
  end.back() = ';';

  const std::shared_lock shared(file_->resizing);
  MDB_txn* raw = nullptr;
  int rc = mdb_txn_begin(file_->env, nullptr, MDB_RDONLY, &raw);
  if (rc != MDB_SUCCESS) return lmdb_error(rc, "Failed to begin read transaction");
  TxnGuard txn(raw);
  MDB_cursor* cursor = nullptr;
  rc = mdb_cursor_open(txn.get(), file_->table, &cursor);
  if (rc != MDB_SUCCESS) return lmdb_error(rc);
  const std::unique_ptr<MDB_cursor, void (*)(MDB_cursor*)> cursor_guard(cursor, mdb_cursor_close);

  std::uint64_t count = 0;
  std::uint64_t successes = 0;
  std::uint64_t total_ms = 0;
  // The runs no longer kept as records.
  const std::string owner_key = owner_row_key(node_owner(graph_name, node_id));
  MDB_val owner_val = as_val(owner_key);
  MDB_val owner_row;
  if (mdb_get(txn.get(), file_->kept, &owner_val, &owner_row) == MDB_SUCCESS) {
    if (const auto row = OwnerRow::read(as_text(owner_row))) {
      count = row->folded_count;
      successes = row->folded_successes;
      total_ms = row->folded_duration_ms;
    }
  }
  MDB_val key = as_val(prefix);
  MDB_val value;
  for (rc = mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE); rc == MDB_SUCCESS;
       rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    if (as_text(key) >= std::string_view(end)) break;
    auto record = read_node_record(as_text(value));
    if (!record) return std::move(record).error().context("Failed to deserialize node record");
    if (record->graph_name != graph_name || record->node_id != node_id) continue;
    ++count;
    total_ms += record->duration_ms;
    if (record->success) ++successes;
  }
  if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) {
    return lmdb_error(rc, "Failed to read database entry");
  }
  if (count == 0) return std::optional<NodeStats>();
  NodeStats stats;
  stats.node_id = std::string(node_id);
  stats.sample_count = count;
  stats.success_count = successes;
  stats.avg_duration_ms = static_cast<double>(total_ms) / static_cast<double>(count);
  stats.success_rate = static_cast<double>(successes) / static_cast<double>(count);
  return std::optional<NodeStats>(std::move(stats));
}

}  // namespace halvex::metrics
