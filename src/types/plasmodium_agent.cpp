// The operations of a routing agent and its JSON reader.

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "types/record_members.hpp"
#include "types/registry_records.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

namespace halvex::types {
namespace {

const json::RecordShape kPlasmodiumAgentShape{
    "struct PlasmodiumAgent", {"name", "family_id", "gates", "routing_table", "state"}, 5};

void sort_by_priority(std::vector<CapabilityRoute>& routes) {
  if (routes.size() < 2) return;
  std::stable_sort(
      routes.begin(), routes.end(),
      [](const CapabilityRoute& a, const CapabilityRoute& b) { return a.priority < b.priority; });
}

bool spans(const std::vector<std::string>& gates, std::string_view gate_id) {
  return std::find(gates.begin(), gates.end(), gate_id) != gates.end();
}

std::vector<CapabilityRoute>& routes_of(PlasmodiumAgent& agent, std::string_view capability) {
  auto found = agent.routing_table.find(capability);
  if (found == agent.routing_table.end()) {
    found =
        agent.routing_table.emplace(std::string(capability), std::vector<CapabilityRoute>{}).first;
  }
  return found->second;
}

}  // namespace

PlasmodiumAgent PlasmodiumAgent::make(std::string name, std::string family_id,
                                      std::string gate_id) {
  PlasmodiumAgent agent;
  agent.name = std::move(name);
  agent.family_id = std::move(family_id);
  agent.gates.push_back(std::move(gate_id));
  return agent;
}

void PlasmodiumAgent::add_route(std::string_view capability, CapabilityRoute route) {
  auto& routes = routes_of(*this, capability);
  routes.push_back(std::move(route));
  sort_by_priority(routes);
}

const CapabilityRoute* PlasmodiumAgent::resolve(std::string_view capability) const {
  const auto found = routing_table.find(capability);
  if (found == routing_table.end() || found->second.empty()) return nullptr;
  return &found->second.front();
}

void PlasmodiumAgent::meld(const PlasmodiumAgent& other) {
  for (const auto& gate : other.gates) {
    if (!spans(gates, gate)) gates.push_back(gate);
  }
  for (const auto& [capability, other_routes] : other.routing_table) {
    auto& routes = routes_of(*this, capability);
    for (const auto& route : other_routes) {
      const bool present =
          std::any_of(routes.begin(), routes.end(), [&](const CapabilityRoute& mine) {
            return mine.gate_id == route.gate_id && mine.vantle == route.vantle;
          });
      if (!present) routes.push_back(route);
    }
    sort_by_priority(routes);
  }
  state = AgentState::Melded;
  base::module_logger(base::log_targets::kAgents)
      ->info("Agent '{}' melded with '{}': now spans {} gates", name, other.name, gates.size());
}

std::optional<PlasmodiumAgent> PlasmodiumAgent::split(std::string_view gate_id) {
  if (!spans(gates, gate_id)) return std::nullopt;
  auto split_off = make(name + "-" + std::string(gate_id), family_id, std::string(gate_id));
  split_off.state = AgentState::Split;
  const auto on_gate = [&](const CapabilityRoute& route) { return route.gate_id == gate_id; };
  for (auto& [capability, routes] : routing_table) {
    for (const auto& route : routes) {
      if (on_gate(route)) split_off.add_route(capability, route);
    }
    std::erase_if(routes, on_gate);
  }
  std::erase(gates, gate_id);
  if (gates.size() < 2) state = AgentState::Active;
  base::module_logger(base::log_targets::kAgents)
      ->warn("Agent '{}' split: gate '{}' removed (now {} gates)", name, gate_id, gates.size());
  return split_off;
}

json::Decoded<PlasmodiumAgent> read_plasmodium_agent(const boost::json::value& value,
                                                     const json::RepeatedMembers* repeats) {
  auto members = RecordMembers::of(value, kPlasmodiumAgentShape, "PlasmodiumAgent", repeats);
  if (!members) return members.error();
  PlasmodiumAgent agent;
  auto name = members->text(0);
  if (!name) return name.error();
  agent.name = std::move(*name);
  auto family_id = members->text(1);
  if (!family_id) return family_id.error();
  agent.family_id = std::move(*family_id);
  auto gates = members->text_list(2);
  if (!gates) return gates.error();
  agent.gates = std::move(*gates);

  auto table = members->required(3);
  if (!table) return table.error();
  if (!(*table)->is_object()) {
    return members->member_error(3, json::invalid_type(**table, "a map"));
  }
  for (const auto& entry : (*table)->get_object()) {
    if (!entry.value().is_array()) {
      return members->member_error(3, json::invalid_type(entry.value(), "a sequence"));
    }
    std::vector<CapabilityRoute> routes;
    routes.reserve(entry.value().get_array().size());
    for (const auto& element : entry.value().get_array()) {
      auto route = read_capability_route(element, repeats);
      if (!route) return members->member_error(3, route.error());
      routes.push_back(std::move(*route));
    }
    agent.routing_table.insert_or_assign(std::string(entry.key()), std::move(routes));
  }

  auto state_value = members->required(4);
  if (!state_value) return state_value.error();
  auto state = read_agent_state(**state_value);
  if (!state) return members->member_error(4, state.error());
  agent.state = *state;
  return agent;
}

}  // namespace halvex::types
