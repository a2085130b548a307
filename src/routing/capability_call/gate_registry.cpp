#include "routing/capability_call/gate_registry.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/ipc/redact.hpp"

#include <spdlog/spdlog.h>

#include <utility>

namespace halvex::capability_call {

GateRegistry GateRegistry::from_graph_env(const std::map<std::string, std::string>& env) {
  GateRegistry registry;
  for (const auto& [key, value] : env) {
    if (core::ipc::names_a_secret(key)) continue;
    std::optional<types::TransportEndpoint> endpoint = types::TransportEndpoint::parse(value);
    if (!endpoint) continue;
    base::module_logger(base::log_targets::kGateRegistry)
        ->info("🌉 Gate registered from graph env: {} → {}", key, endpoint->to_uri());
    registry.insert(key, std::move(*endpoint));
  }
  return registry;
}

std::optional<types::TransportEndpoint> GateRegistry::get_remote(std::string_view name) const {
  if (name == "local") return std::nullopt;
  const auto it = gates_.find(std::string(name));
  if (it == gates_.end()) return std::nullopt;
  // Another gate's Neural API, never a vantle's socket: where several gates share one process
  // (tests do), the peer is this very process, and that is expected (core/ipc's connect).
  return types::own_server(it->second);
}

std::vector<std::string> GateRegistry::gate_names() const {
  std::vector<std::string> names;
  names.reserve(gates_.size());
  for (const auto& [name, endpoint] : gates_) names.push_back(name);
  return names;
}

void GateRegistry::insert(std::string name, types::TransportEndpoint endpoint) {
  gates_.insert_or_assign(std::move(name), std::move(endpoint));
}

}  // namespace halvex::capability_call
