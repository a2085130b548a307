#include "handlers/composition/composition_health.hpp"

#include "base/json/values.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/secure_channel/atomic_client.hpp"

#include <boost/json/array.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::composition_handlers {

namespace bj = boost::json;
using lifecycle_manager::LifecycleState;

namespace {

// The mesh vantle answers quickly or not at all; the health answer must not wait on it for long.
constexpr std::chrono::seconds kMeshProbeTimeout{2};

// The dot belongs to the prefix: "crypto" alone is no crypto capability.
constexpr std::array<std::string_view, 5> kTowerPrefixes = {"crypto.", "security.", "defense.",
                                                            "discovery.", "relay."};
constexpr std::array<std::string_view, 3> kNodePrefixes = {"compute.", "science.", "inference."};
constexpr std::array<std::string_view, 5> kNestPrefixes = {"storage.", "content.", "dag.", "spine.",
                                                           "braid."};
constexpr std::array<std::string_view, 3> kMeshPrefixes = {"discovery.", "relay.", "network."};
// Only these make a vantle the one asked about the mesh; a "network." vantle is counted but
// not asked.
constexpr std::array<std::string_view, 2> kMeshProviderPrefixes = {"discovery.", "relay."};

struct WorkingEntry {
  std::string name;
  std::vector<std::string> capabilities;
  bool active = false;
};

template <std::size_t N>
bool matches(const WorkingEntry& entry, const std::array<std::string_view, N>& prefixes) {
  for (const std::string& capability : entry.capabilities) {
    for (const std::string_view prefix : prefixes) {
      if (std::string_view(capability).starts_with(prefix)) return true;
    }
  }
  return false;
}

// One inactive vantle of the part makes it degraded, whatever the others do.
template <std::size_t N>
std::string_view status_word(const std::vector<WorkingEntry>& entries,
                             const std::array<std::string_view, N>& prefixes) {
  bool any = false;
  for (const WorkingEntry& entry : entries) {
    if (!matches(entry, prefixes)) continue;
    if (!entry.active) return "degraded";
    any = true;
  }
  return any ? "ok" : "unavailable";
}

// A count is a non-negative integer or the length of an array; 2.0, -1 and "3" are none.
std::optional<std::uint64_t> peer_count_of(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* count = value->if_uint64()) return *count;
  if (const auto* count = value->if_int64(); count != nullptr && *count >= 0) {
    return static_cast<std::uint64_t>(*count);
  }
  if (const auto* peers = value->if_array()) return peers->size();
  return std::nullopt;
}

std::string_view deploy_graph_for(std::size_t active) {
  if (active >= 5) return "nucleus_complete";
  if (active >= 3) return "nucleus_simple";
  if (active == 2) return "tower_atomic";
  return "unknown";
}

}  // namespace

bj::object mesh_member_of_answer(const bj::value& answer) {
  const bj::object* object = answer.if_object();
  const bj::value* counted = nullptr;
  if (object != nullptr) {
    // A "peer_count" member hides "peers", even when it holds no count.
    counted = object->if_contains("peer_count");
    if (counted == nullptr) counted = object->if_contains("peers");
  }
  const std::optional<std::uint64_t> count = peer_count_of(counted);
  bool up = count && *count > 0;
  if (!up && object != nullptr) {
    const bj::value* status = object->if_contains("status");
    up = status != nullptr && status->is_string() &&
         (status->get_string() == "healthy" || status->get_string() == "ok");
  }
  bj::object member;
  member["detail"] = "mesh_probed";
  member["mesh_state"] = answer;
  member["peer_count"] = json::value_or_null(count);
  member["status"] = up ? "ok" : "degraded";
  return member;
}

boost::asio::awaitable<base::Result<bj::object>> probe_mesh_status(
    const lifecycle_manager::LifecycleManager& lifecycle, std::string name) {
  const auto record = lifecycle.get_vantle(name);
  if (!record) co_return base::ErrorChain::because("Vantle not found: " + name);
  const auto client = core::secure_channel::AtomicClient::unix(record->socket_path.string())
                          .with_timeout(kMeshProbeTimeout);
  auto call = client.call("mesh.status", bj::object());
  const auto answer = co_await std::move(call);  // g++12 temps
  if (!answer) {
    const std::string error = answer.error().message();
    base::module_logger(base::log_targets::kHandlersLifecycleMesh)
        ->info("Lyrion mesh.status probe unavailable: {}; falling back to process liveness", error);
    bj::object member;
    member["detail"] = "process_alive_mesh_unprobed";
    member["probe_error"] = error;
    member["status"] = "ok";
    co_return member;
  }
  co_return mesh_member_of_answer(*answer);
}

boost::asio::awaitable<base::Result<bj::value>> handle_composition_health(
    const CompositionHandlers& handlers, bj::value /*params*/) {
  // One snapshot gives both the states and the capabilities, so they agree with each other.
  const std::vector<lifecycle_manager::ManagedVantle> snapshot = handlers.lifecycle.list_vantles();
  std::vector<WorkingEntry> entries;
  entries.reserve(snapshot.size());
  std::size_t active = 0;
  for (const auto& record : snapshot) {
    WorkingEntry entry{record.name, {}, record.state.is<LifecycleState::Active>()};
    if (record.deployment_node) entry.capabilities = record.deployment_node->capabilities;
    if (entry.active) ++active;
    entries.push_back(std::move(entry));
  }

  const std::string_view tower = status_word(entries, kTowerPrefixes);
  const std::string_view mesh_word = status_word(entries, kMeshPrefixes);
  bj::object mesh;
  if (mesh_word != "ok") {
    mesh["status"] = mesh_word;
  } else {
    // With no provider the empty name finds no record, and the mesh counts as up from its
    // "network." vantle alone.
    std::string provider;
    for (const WorkingEntry& entry : entries) {
      if (entry.active && matches(entry, kMeshProviderPrefixes)) {
        provider = entry.name;
        break;
      }
    }
    auto probe = probe_mesh_status(handlers.lifecycle, std::move(provider));
    auto probed = co_await std::move(probe);  // g++12 temps
    if (probed) {
      mesh = std::move(*probed);
    } else {
      mesh["detail"] = "process_alive";
      mesh["status"] = "ok";
    }
  }
  const bool healthy = tower == "ok" && mesh.at("status") == "ok";

  // Members in ascending key order, as every reply of these handlers writes them.
  bj::object subsystems;
  subsystems["mesh"] = std::move(mesh);
  subsystems["nest"] = status_word(entries, kNestPrefixes);
  subsystems["node"] = status_word(entries, kNodePrefixes);
  subsystems["tower"] = tower;
  bj::object result;
  result["capabilities_count"] = static_cast<std::uint64_t>(snapshot.size());
  result["deploy_graph"] = deploy_graph_for(active);
  result["healthy"] = healthy;
  result["subsystems"] = std::move(subsystems);
  co_return bj::value(std::move(result));
}

}  // namespace halvex::composition_handlers
