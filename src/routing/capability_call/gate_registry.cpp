#include "routing/capability_call/gate_registry.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/ipc/own_endpoint.hpp"
#include "core/ipc/redact.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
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

std::optional<std::string> GateRegistry::insert(std::string name,
                                                types::TransportEndpoint endpoint) {
  if (const auto* unix_socket = std::get_if<types::UnixSocket>(&endpoint.address)) {
    if (!own_.sockets.empty()) {
      const auto identity = host::file_identity(unix_socket->path);
      if (identity &&
          std::find(own_.sockets.begin(), own_.sockets.end(), *identity) != own_.sockets.end()) {
        return host::own_socket_refusal(endpoint);
      }
    }
  } else if (const auto* tcp = std::get_if<types::TcpSocket>(&endpoint.address)) {
    // A port is one listener's: when it is this gate's and a listener of this process takes the
    // address, the listener is this gate's.
    if (std::find(own_.ports.begin(), own_.ports.end(), tcp->port) != own_.ports.end()) {
      if (auto refused = core::ipc::own_endpoint_refusal(endpoint)) return refused;
    }
  }
  gates_.insert_or_assign(std::move(name), std::move(endpoint));
  return std::nullopt;
}

}  // namespace halvex::capability_call
