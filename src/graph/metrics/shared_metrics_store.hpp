#pragma once

// The one metrics store handle of a server. LMDB serves any number of readers beside its one
// writer within a process but must never open one file twice there, so every run and every
// reader of a server shares one handle instead of opening the file per use (which would drop the
// records of concurrent runs and fail every reader while a run goes on). The handle is opened at
// first use; a failed open is tried again at the next use. Another process still finds the file
// locked.

#include "base/error_chain.hpp"
#include "graph/metrics/metrics_store.hpp"

#include <filesystem>
#include <mutex>
#include <optional>

namespace halvex::metrics {

class SharedMetricsStore {
 public:
  // The open handle, opening the store at `path` when none is open yet (the path of a later call
  // is not looked at once a handle is open). Fails with MetricsStore::open's error.
  base::Result<MetricsStore> get(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::optional<MetricsStore> store_;
};

}  // namespace halvex::metrics
