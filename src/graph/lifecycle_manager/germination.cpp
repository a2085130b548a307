// Germination: a vantle enters the manager's care as incubating, and the dependents lists follow
// every change of the records. The reads hand out copies, taken under the lock and used after it.

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/plain_name.hpp"
#include "base/utc_time.hpp"
#include "graph/lifecycle_manager/lifecycle_manager.hpp"

#include <spdlog/spdlog.h>

namespace halvex::lifecycle_manager {

namespace {

ManagedVantle incubating_record(std::string_view name, std::string_view family_id,
                                std::filesystem::path socket_path,
                                std::optional<std::uint32_t> pid) {
  ManagedVantle record;
  record.name = std::string(name);
  record.family_id = std::string(family_id);
  record.socket_path = std::move(socket_path);
  record.pid = pid;
  record.state = LifecycleState::Incubating{base::now_utc(), kIncubationTimeoutMs};
  return record;
}

}  // namespace

void LifecycleManager::insert_record(ManagedVantle record, std::string_view how) {
  record.registration = registrations_->fetch_add(1) + 1;
  vantles_->write([&](VantleMap& vantles) {
    const std::string name = record.name;
    vantles.insert_or_assign(name, std::move(record));
    base::module_logger(base::log_targets::kLifecycleManagerGermination)
        ->info("🌱 Registered vantle: {} ({})", name, how);
  });
  rebuild_depended_by();
}

base::Result<void> LifecycleManager::register_vantle(
    std::string_view name, std::filesystem::path socket_path, std::optional<std::uint32_t> pid,
    std::optional<neural_graph::GraphNode> deployment_node) {
  if (auto problem = base::plain_name_problem("name", name)) {
    return base::ErrorChain::because(std::move(*problem));
  }
  ManagedVantle record = incubating_record(name, family_id_, std::move(socket_path), pid);
  if (deployment_node) record.depends_on = deployment_node->depends_on;
  record.deployment_node = std::move(deployment_node);
  insert_record(std::move(record), "incubating");
  return {};
}

base::Result<void> LifecycleManager::register_launched_vantle(
    std::string_view name, std::filesystem::path socket_path, std::optional<std::uint32_t> pid,
    std::filesystem::path binary_path, std::string node_id, PidOrigin origin) {
  if (auto problem = base::plain_name_problem("name", name)) {
    return base::ErrorChain::because(std::move(*problem));
  }
  ManagedVantle record = incubating_record(name, family_id_, std::move(socket_path), pid);
  record.pid_origin = pid ? origin : PidOrigin::kReported;
  record.binary_path = std::move(binary_path);
  record.node_id = std::move(node_id);
  insert_record(std::move(record), "binary-launch, supervised");
  return {};
}

void LifecycleManager::rebuild_depended_by() {
  vantles_->write([](VantleMap& vantles) {
    for (auto& [name, record] : vantles) record.depended_by.clear();
    for (const auto& [name, record] : vantles) {
      for (const std::string& dependency : record.depends_on) {
        const auto found = vantles.find(dependency);
        // A vantle naming itself reads its own depends_on while appending to its own
        // depended_by: two different vectors, so the loop stays valid.
        if (found != vantles.end()) found->second.depended_by.push_back(name);
      }
    }
  });
}

std::vector<ManagedVantle> LifecycleManager::list_vantles() const {
  return vantles_->read([](const VantleMap& vantles) {
    std::vector<ManagedVantle> copies;
    copies.reserve(vantles.size());
    for (const auto& [name, record] : vantles) copies.push_back(record);
    return copies;
  });
}

std::optional<ManagedVantle> LifecycleManager::get_vantle(std::string_view name) const {
  return vantles_->read([&](const VantleMap& vantles) -> std::optional<ManagedVantle> {
    const auto found = vantles.find(std::string(name));
    if (found == vantles.end()) return std::nullopt;
    return found->second;
  });
}

}  // namespace halvex::lifecycle_manager
