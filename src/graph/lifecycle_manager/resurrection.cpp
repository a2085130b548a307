// Stands in for resurrection until the real attempt is in place: monitoring can already hand a
// degraded vantle over, and nothing happens to it yet.

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/lifecycle_manager/lifecycle_manager.hpp"

#include <spdlog/spdlog.h>

namespace halvex::lifecycle_manager {

boost::asio::awaitable<base::Result<void>> LifecycleManager::resurrect(
    [[maybe_unused]] std::string name) const {
  base::module_logger(base::log_targets::kLifecycleManagerResurrection)
      ->debug("resurrection not built yet");
  co_return base::Result<void>{};
}

}  // namespace halvex::lifecycle_manager
