#include "handlers/agent/agent_handlers.hpp"
#include "types/vantles.hpp"

#include <boost/json/value_from.hpp>

#include <algorithm>
#include <map>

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

using Metadata = std::map<std::string, boost::json::value, std::less<>>;

// What the compute routes of a gate carry: its GPUs and its memory, made once per gate however
// many compute vantles it runs; none without a GPU.
Metadata compute_metadata(const GateInfo& gate) {
  Metadata metadata;
  if (gate.compute.gpus.empty()) return metadata;
  boost::json::array gpus;
  gpus.reserve(gate.compute.gpus.size());
  for (const auto& gpu : gate.compute.gpus) gpus.push_back(boost::json::value_from(gpu));
  metadata.emplace("gpus", std::move(gpus));
  metadata.emplace("ram_gb", gate.compute.ram_gb);
  return metadata;
}

// The route without its metadata, which the caller adds once it knows the route fits.
CapabilityRoute bare_gate_route(std::string_view capability, const GateInfo& gate,
                                const types::VantleStatus& vantle, std::string_view family_id) {
  CapabilityRoute route;
  route.gate_id = gate.gate_id;
  route.vantle = vantle.name;
  route.socket = gate.is_local ? fmt::format("{}-{}.sock", vantle.name, family_id)
                               : fmt::format("{}:{}-{}.sock", gate.address, vantle.name, family_id);
  route.is_local = gate.is_local;
  route.priority = route_priority(capability, gate);
  return route;
}

base::ErrorChain too_large(std::size_t max_agent_bytes) {
  return base::ErrorChain::because(
      fmt::format("Agent 'collective' is too large: more than {} bytes", max_agent_bytes));
}

}  // namespace

base::Result<std::vector<types::PlasmodiumAgent>> build_collective_agents(
    const types::PlasmodiumState& state, std::size_t max_agent_bytes) {
  // The collective holds every route of every gate agent: each route's memory is counted before
  // it is made, so that a snapshot whose routes would repeat a large GPU list many times is
  // refused before the copies exist.
  std::size_t collective_bytes = 0;
  std::vector<types::PlasmodiumAgent> agents;
  for (const auto& gate : state.gates) {
    if (!gate.reachable) continue;
    auto agent = types::PlasmodiumAgent::make(gate.gate_id, state.family_id, gate.gate_id);
    collective_bytes += sizeof(std::string) + gate.gate_id.size();
    const Metadata compute = compute_metadata(gate);
    const std::size_t compute_bytes = types::held_bytes(compute);
    for (const auto& vantle : gate.vantles) {
      if (!vantle.healthy) continue;
      for (const auto& capability : types::default_capabilities_for_vantle(vantle.name)) {
        auto route = bare_gate_route(capability, gate, vantle, state.family_id);
        Metadata storage;
        if (capability == "storage") storage.emplace("gate", gate.gate_id);
        const std::size_t metadata_bytes =
            capability == "compute" ? compute_bytes : types::held_bytes(storage);
        collective_bytes += types::held_bytes(route) + metadata_bytes;
        if (collective_bytes > max_agent_bytes) return too_large(max_agent_bytes);
        route.metadata = capability == "compute" ? compute : std::move(storage);
        auto& routes = agent.routing_table[capability];
        routes.push_back(std::move(route));
      }
    }
    // Sorted once per list, as adding the routes one by one would leave them.
    for (auto& [capability, routes] : agent.routing_table) types::sort_by_priority(routes);
    agents.push_back(std::move(agent));
  }
  if (agents.empty()) return agents;

  auto collective = agents.front();
  collective.name = "collective";
  types::AgentMelding melding(collective);
  for (std::size_t i = 1; i < agents.size(); ++i) {
    melding.take(agents[i]);
    collective.log_meld(agents[i].name);
  }
  melding.finish();
  agents.push_back(std::move(collective));
  return agents;
}

}  // namespace halvex::agent_handlers
