#include "handlers/agent/agent_handlers.hpp"
#include "types/vantles.hpp"

#include <boost/json/value_from.hpp>

#include <algorithm>

#include <fmt/format.h>

namespace halvex::agent_handlers {
namespace {

using types::CapabilityRoute;
using types::GateInfo;

// Lower is preferred: the local gate first, and for compute the gates with more video memory.
std::uint32_t route_priority(std::string_view capability, const GateInfo& gate) {
  const std::uint32_t remote = gate.is_local ? 0 : 1;
  if (capability != "compute") return gate.is_local ? 0 : 10;
  std::uint64_t largest = 0;
  for (const auto& gpu : gate.compute.gpus) largest = std::max(largest, gpu.vram_mb);
  if (largest >= 20000) return 0 + remote;
  if (largest >= 10000) return 5 + remote;
  if (largest >= 1) return 10 + remote;
  return 20 + remote;
}

CapabilityRoute gate_route(std::string_view capability, const GateInfo& gate,
                           const types::VantleStatus& vantle, std::string_view family_id) {
  CapabilityRoute route;
  route.gate_id = gate.gate_id;
  route.vantle = vantle.name;
  route.socket = gate.is_local ? fmt::format("{}-{}.sock", vantle.name, family_id)
                               : fmt::format("{}:{}-{}.sock", gate.address, vantle.name, family_id);
  route.is_local = gate.is_local;
  route.priority = route_priority(capability, gate);
  if (capability == "compute" && !gate.compute.gpus.empty()) {
    boost::json::array gpus;
    gpus.reserve(gate.compute.gpus.size());
    for (const auto& gpu : gate.compute.gpus) gpus.push_back(boost::json::value_from(gpu));
    route.metadata.emplace("gpus", std::move(gpus));
    route.metadata.emplace("ram_gb", gate.compute.ram_gb);
  } else if (capability == "storage") {
    route.metadata.emplace("gate", gate.gate_id);
  }
  return route;
}

}  // namespace

std::vector<types::PlasmodiumAgent> build_collective_agents(const types::PlasmodiumState& state) {
  std::vector<types::PlasmodiumAgent> agents;
  for (const auto& gate : state.gates) {
    if (!gate.reachable) continue;
    auto agent = types::PlasmodiumAgent::make(gate.gate_id, state.family_id, gate.gate_id);
    for (const auto& vantle : gate.vantles) {
      if (!vantle.healthy) continue;
      for (const auto& capability : types::default_capabilities_for_vantle(vantle.name)) {
        agent.add_route(capability, gate_route(capability, gate, vantle, state.family_id));
      }
    }
    agents.push_back(std::move(agent));
  }
  if (agents.empty()) return agents;

  auto collective = agents.front();
  collective.name = "collective";
  for (std::size_t i = 1; i < agents.size(); ++i) collective.meld(agents[i]);
  agents.push_back(std::move(collective));
  return agents;
}

}  // namespace halvex::agent_handlers
