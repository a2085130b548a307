/*
 * Holds the mutex across the whole open, so callers racing at first use wait and then copy the one
 * handle.
 */
#include "graph/metrics/shared_metrics_store.hpp"

namespace halvex::metrics {

base::Result<MetricsStore> SharedMetricsStore::get(const std::filesystem::path& path) {
  const std::lock_guard held(mutex_);
  if (store_) return *store_;
  auto opened = MetricsStore::open(path);
  if (!opened) return std::move(opened).error();
  store_ = *opened;
  return std::move(*opened);
}

}  // namespace halvex::metrics
