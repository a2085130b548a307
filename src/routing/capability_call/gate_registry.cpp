#include "routing/capability_call/gate_registry.hpp"

#include <utility>

namespace halvex::capability_call {

std::optional<types::TransportEndpoint> GateRegistry::get_remote(std::string_view name) const {
  if (name == "local") return std::nullopt;
  const auto it = gates_.find(std::string(name));
  if (it == gates_.end()) return std::nullopt;
  return it->second;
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
