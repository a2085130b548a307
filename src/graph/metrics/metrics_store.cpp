#include "graph/metrics/metrics_store.hpp"

#include "base/file_lock.hpp"
#include "base/json/decode.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>
#include <lmdb.h>

#include <chrono>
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

  // One insert in a write transaction of its own, committed durably; a full map is grown and
  // the insert made again.
  base::Result<void> put(std::string_view key, std::string_view value,
                         std::string_view insert_failed) const {
    for (;;) {
      const std::size_t seen = map_size();
      int rc = MDB_SUCCESS;
      {
        const std::shared_lock shared(resizing);
        MDB_txn* raw = nullptr;
        rc = mdb_txn_begin(env, nullptr, 0, &raw);
        if (rc != MDB_SUCCESS) return lmdb_error(rc, "Failed to begin write transaction");
        TxnGuard txn(raw);
        // The table made at open stays: nothing drops it, and its handle serves every
        // transaction of the file (opening it again in each would race with the readers).
        MDB_val key_val = as_val(key);
        MDB_val value_val = as_val(value);
        rc = mdb_put(txn.get(), table, &key_val, &value_val, 0);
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
};

base::Result<MetricsStore> MetricsStore::open(const std::filesystem::path& path) {
  return open(path, 0);
}

base::Result<MetricsStore> MetricsStore::open(const std::filesystem::path& path,
                                              std::size_t map_bytes) {
  constexpr std::string_view kOpenFailed = "Failed to open metrics database";
  auto file = std::make_shared<File>();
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
  rc = mdb_env_set_maxdbs(file->env, 1);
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
                    "Failed to insert execution record");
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
                    write_node_record(record), "Failed to insert node execution record");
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
