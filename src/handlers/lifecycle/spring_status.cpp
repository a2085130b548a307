/*
 * Reports on a fixed list of sibling vantles, whether or not they are managed. For each name it
 * looks for an executable on the host and for a record in one snapshot of the lifecycle manager,
 * and merges both into a row. Workload counts and the current topology version complete the reply,
 * and nothing is changed.
 */
#include "handlers/lifecycle/spring_status.hpp"

#include "base/utc_time.hpp"
#include "host/vantle_binary.hpp"
#include "types/vantles.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace halvex::lifecycle_handlers {

namespace bj = boost::json;
using lifecycle_manager::LifecycleState;

// The size is fixed here and in the header's declaration, so adding or removing a name means
// changing both. A surplus name does not compile, but a missing one would leave an empty entry at
// the end that the report would still list.
const std::array<std::string_view, 24> kSpringVantles = {
    // The core vantles.
    "ferrox", "lyrion", "grubwick", "kestrum", "ombrel", "corlath", "vimble",
    // The extended ones.
    "turvex", "zelphin", "quenmar",
    // The science springs.
    "morvale", "pellund", "trisko", "ostrel", "brenvik", "cymmet", "jastel",
    // The application springs.
    "wistrel", "dravik", "plimsy", "rokkel", "kellisar", "drovane", "istrek"};

namespace {

// Readers of this report compare offsets, so the time is written "+00:00" rather than "Z".
std::string time_with_offset(base::UtcTime time) {
  std::string text = base::to_rfc3339(time);
  // Dropping the "Z" first avoids a double zone mark: a text ending in "05Z" becomes "05+00:00".
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  return text + "+00:00";
}

}  // namespace

boost::asio::awaitable<base::Result<bj::value>> handle_spring_status(
    const LifecycleHandlers& handlers, bj::value /*params*/) {
  // The rows below point into this snapshot, so it must stay alive and unmodified through the
  // loop.
  const std::vector<lifecycle_manager::ManagedVantle> snapshot = handlers.lifecycle.list_vantles();
  // Found once and reused for each sibling's lookup.
  const std::vector<std::filesystem::path> search_dirs = host::duvidav_bin_search_dirs();

  bj::array vantles;
  vantles.reserve(kSpringVantles.size());
  for (const std::string_view id : kSpringVantles) {
    const host::VantleBinary binary = host::find_vantle_binary(id, search_dirs);
    bj::object entry;
    entry["binary_available"] = binary.found;
    entry["binary_path"] = binary.path;

    // Names match byte for byte: a vantle managed as "Ferrox" is not the sibling "ferrox".
    const lifecycle_manager::ManagedVantle* managed = nullptr;
    for (const auto& record : snapshot) {
      if (record.name == id) {
        managed = &record;
        break;
      }
    }
    bj::array capabilities;
    if (managed != nullptr && managed->deployment_node) {
      for (const std::string& capability : managed->deployment_node->capabilities) {
        capabilities.emplace_back(capability);
      }
    }
    entry["capabilities"] = std::move(capabilities);
    // A name without a display name is shown by its id.
    entry["display_name"] = types::VantleName::display_name(id).value_or(id);
    // An active vantle passed the monitor's last check; the report stamps when it was asked.
    entry["last_health_check"] = managed != nullptr && managed->state.is<LifecycleState::Active>()
                                     ? bj::value(time_with_offset(base::now_utc()))
                                     : bj::value(nullptr);
    entry["name"] = id;
    // Null tells an unmanaged sibling apart from a managed one that is dead, which still has a
    // state name.
    entry["runtime_state"] =
        managed != nullptr ? bj::value(managed->state.json_name()) : bj::value(nullptr);
    vantles.emplace_back(std::move(entry));
  }

  // Calling an empty function object would throw, so a server that tracks no executions reports
  // zeros.
  const WorkloadCounts workloads = handlers.workloads ? handlers.workloads() : WorkloadCounts{};
  bj::object result;
  // The version is only read here; a report is not a topology change.
  result["topology_version"] = handlers.topology_version->load();
  result["vantles"] = std::move(vantles);
  result["workload_count"] = static_cast<std::uint64_t>(workloads.total);
  result["workloads_running"] = static_cast<std::uint64_t>(workloads.running);
  co_return bj::value(std::move(result));
}

}  // namespace halvex::lifecycle_handlers
