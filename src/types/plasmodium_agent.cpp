// The operations of a routing agent and its JSON reader.

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "types/record_members.hpp"
#include "types/registry_records.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

namespace halvex::types {
namespace {

// The order of the names sets the index numbers read_plasmodium_agent passes to its members: 0
// name, 1 family_id, 2 gates, 3 routing_table, 4 state. Moving a name means changing those numbers
// too.
const json::RecordShape kPlasmodiumAgentShape{
    "struct PlasmodiumAgent", {"name", "family_id", "gates", "routing_table", "state"}, 5};

// A route's identity for meld, its gate and its vantle, the gate's length first so that no two
// pairs give one text.
std::string route_identity(const CapabilityRoute& route) {
  // Gate "ab" with vantle "c" gives "2:abc", while gate "a" with vantle "bc" gives "1:abc";
  // without the length both would be "abc".
  std::string identity = std::to_string(route.gate_id.size());
  identity.reserve(identity.size() + 1 + route.gate_id.size() + route.vantle.size());
  identity.push_back(':');
  identity += route.gate_id;
  identity += route.vantle;
  return identity;
}

bool spans(const std::vector<std::string>& gates, std::string_view gate_id) {
  return std::find(gates.begin(), gates.end(), gate_id) != gates.end();
}

// Finds the capability's list, or adds an empty one. AgentMelding keeps the address of the
// returned list while other capabilities are added, so the table must be a map whose elements stay
// in place on insertion.
std::vector<CapabilityRoute>& routes_of(PlasmodiumAgent& agent, std::string_view capability) {
  auto found = agent.routing_table.find(capability);
  if (found == agent.routing_table.end()) {
    found =
        agent.routing_table.emplace(std::string(capability), std::vector<CapabilityRoute>{}).first;
  }
  return found->second;
}

}  // namespace

// Lowest number first. The sort is stable, so routes of equal priority keep their earlier order:
// priorities 5, 1, 5 become 1, 5, 5 with the first 5 still ahead of the second.
void sort_by_priority(std::vector<CapabilityRoute>& routes) {
  if (routes.size() < 2) return;
  std::stable_sort(
      routes.begin(), routes.end(),
      [](const CapabilityRoute& a, const CapabilityRoute& b) { return a.priority < b.priority; });
}

PlasmodiumAgent PlasmodiumAgent::make(std::string name, std::string family_id,
                                      std::string gate_id) {
  PlasmodiumAgent agent;
  agent.name = std::move(name);
  agent.family_id = std::move(family_id);
  agent.gates.push_back(std::move(gate_id));
  return agent;
}

// A new route lands behind those already there with the same priority. Unlike meld, this does not
// look for an existing route with the same gate and vantle, so adding one twice lists it twice.
void PlasmodiumAgent::add_route(std::string_view capability, CapabilityRoute route) {
  auto& routes = routes_of(*this, capability);
  routes.push_back(std::move(route));
  sort_by_priority(routes);
}

// Takes the front route without comparing priorities, relying on the sorting done when routes are
// added or melded. A list can be empty because split_quietly leaves the capability in place after
// moving its last route out. The pointer refers into the table and is good only until that list
// changes.
const CapabilityRoute* PlasmodiumAgent::resolve(std::string_view capability) const {
  const auto found = routing_table.find(capability);
  if (found == routing_table.end() || found->second.empty()) return nullptr;
  return &found->second.front();
}

// finish must follow take, which appends routes unsorted; without it resolve could return a route
// that is not the lowest in priority.
void PlasmodiumAgent::meld(const PlasmodiumAgent& other) {
  AgentMelding melding(*this);
  melding.take(other);
  melding.finish();
  log_meld(other.name);
}

void PlasmodiumAgent::log_meld(std::string_view other_name) const {
  base::module_logger(base::log_targets::kAgents)
      ->info("Agent '{}' melded with '{}': now spans {} gates", name, other_name, gates.size());
}

std::optional<PlasmodiumAgent> PlasmodiumAgent::split(std::string_view gate_id) {
  auto split_off = split_quietly(gate_id);
  // Logged after the split, so the gate count in the message no longer includes the removed gate.
  if (split_off) log_split(gate_id);
  return split_off;
}

// Moves one gate and its routes into a new agent of the same family. An agent "scout" that splits
// off gate "g2" yields "scout-g2". When the gate is not among the agent's gates, nothing changes
// and the result is empty.
std::optional<PlasmodiumAgent> PlasmodiumAgent::split_quietly(std::string_view gate_id) {
  if (!spans(gates, gate_id)) return std::nullopt;
  auto split_off = make(name + "-" + std::string(gate_id), family_id, std::string(gate_id));
  split_off.state = AgentState::Split;
  for (auto& [capability, routes] : routing_table) {
    // The gate's routes move out in list order and the rest close up behind them, in one pass;
    // the new list is sorted once, as adding its routes one by one would leave it.
    std::vector<CapabilityRoute> taken;
    // kept marks the next slot for a route that stays. With routes on gates A, B, A and A
    // splitting off, B moves to slot 0, kept ends at 1, and the erase drops the two moved-from
    // slots behind it.
    auto kept = routes.begin();
    for (auto& route : routes) {
      if (route.gate_id == gate_id) {
        taken.push_back(std::move(route));
        continue;
      }
      // Until the first route is taken, kept and route are the same element; the test avoids
      // moving a route onto itself, which could lose its contents.
      if (&*kept != &route) *kept = std::move(route);
      ++kept;
    }
    routes.erase(kept, routes.end());
    // Keeps capabilities the gate does not serve out of the new agent's table.
    if (taken.empty()) continue;
    sort_by_priority(taken);
    split_off.routing_table.emplace(capability, std::move(taken));
  }
  std::erase(gates, gate_id);
  // An agent left with one gate, or none, is Active again whatever it was before; with two or more
  // gates it keeps its state.
  if (gates.size() < 2) state = AgentState::Active;
  return split_off;
}

void PlasmodiumAgent::log_split(std::string_view gate_id) const {
  base::module_logger(base::log_targets::kAgents)
      ->warn("Agent '{}' split: gate '{}' removed (now {} gates)", name, gate_id, gates.size());
}

AgentMelding::AgentMelding(PlasmodiumAgent& into)
    : into_(into), gates_(into.gates.begin(), into.gates.end()) {}

// May be called for several agents before one finish. The first time a capability turns up, the
// identities of its present routes are collected once, and later calls reuse and extend that set
// instead of scanning the list again.
void AgentMelding::take(const PlasmodiumAgent& other) {
  for (const auto& gate : other.gates) {
    if (gates_.insert(gate).second) into_.gates.push_back(gate);
  }
  for (const auto& [capability, other_routes] : other.routing_table) {
    auto found = touched_.find(capability);
    if (found == touched_.end()) {
      Touched touched;
      touched.routes = &routes_of(into_, capability);
      touched.present.reserve(touched.routes->size() + other_routes.size());
      for (const auto& route : *touched.routes) touched.present.insert(route_identity(route));
      found = touched_.emplace(capability, std::move(touched)).first;
    }
    auto& [routes, present] = found->second;
    for (const auto& route : other_routes) {
      // The route already present wins: one with the same gate and vantle is dropped even if its
      // socket, priority or metadata differ. Duplicates within the other agent's list are dropped
      // the same way.
      if (present.insert(route_identity(route)).second) routes->push_back(route);
    }
  }
  into_.state = AgentState::Melded;
}

// Sorts each touched list once, however many agents were taken. The agent's own routes stay ahead
// of melded ones of equal priority, since those were appended behind them. Clearing makes a later
// take collect identities afresh.
void AgentMelding::finish() {
  for (auto& [capability, touched] : touched_) sort_by_priority(*touched.routes);
  touched_.clear();
}

namespace {

// What a text holds besides itself: nothing while it fits in place.
std::size_t heap_bytes(const std::string& text) {
  // The added byte is the terminating null, which capacity() leaves out: a capacity of 30 counts
  // as 31, one of 15 as 0.
  return text.capacity() > 15 ? text.capacity() + 1 : 0;
}

// Each call counts the value's own slot and then recurses. Arrays therefore add only their unused
// slots, and objects subtract the value's size from the pair's, or those slots would be counted
// twice.
std::size_t held_bytes(const boost::json::value& value) {
  std::size_t bytes = sizeof(boost::json::value);
  if (const auto* text = value.if_string()) {
    bytes += text->capacity();
  } else if (const auto* array = value.if_array()) {
    bytes += (array->capacity() - array->size()) * sizeof(boost::json::value);
    for (const auto& element : *array) bytes += held_bytes(element);
  } else if (const auto* object = value.if_object()) {
    for (const auto& member : *object) {
      bytes += sizeof(boost::json::key_value_pair) - sizeof(boost::json::value) +
               member.key().size() + held_bytes(member.value());
    }
  }
  return bytes;
}

// A node of a std::map besides its value: three links and a colour.
constexpr std::size_t kMapNode = 32;

}  // namespace

std::size_t held_bytes(const std::map<std::string, boost::json::value, std::less<>>& metadata) {
  std::size_t bytes = 0;
  for (const auto& [key, value] : metadata) {
    bytes += kMapNode + sizeof(std::string) + heap_bytes(key) + held_bytes(value);
  }
  return bytes;
}

// Includes the route's own slot, so the agent's total adds only the unused slots of each route
// list.
std::size_t held_bytes(const CapabilityRoute& route) {
  return sizeof(CapabilityRoute) + heap_bytes(route.gate_id) + heap_bytes(route.vantle) +
         heap_bytes(route.socket) + held_bytes(route.metadata);
}

std::size_t held_bytes(const PlasmodiumAgent& agent) {
  std::size_t bytes = sizeof(PlasmodiumAgent) + heap_bytes(agent.name) +
                      heap_bytes(agent.family_id) + agent.gates.capacity() * sizeof(std::string);
  for (const auto& gate : agent.gates) bytes += heap_bytes(gate);
  for (const auto& [capability, routes] : agent.routing_table) {
    bytes += kMapNode + sizeof(std::string) + heap_bytes(capability) +
             sizeof(std::vector<CapabilityRoute>) +
             (routes.capacity() - routes.size()) * sizeof(CapabilityRoute);
    for (const auto& route : routes) bytes += held_bytes(route);
  }
  return bytes;
}

// Reads the members in shape order and stops at the first failure, so a bad name is reported
// before a missing state. The repeats are handed on to the route and state readers, which check
// their own members.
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
      // The nested error gains the outer name in front, as in "PlasmodiumAgent.routing_table:
      // CapabilityRoute.priority: ...".
      if (!route) return members->member_error(3, route.error());
      routes.push_back(std::move(*route));
    }
    agent.routing_table.insert_or_assign(std::string(entry.key()), std::move(routes));
  }

  auto state_value = members->required(4);
  if (!state_value) return state_value.error();
  auto state = read_agent_state(**state_value, repeats);
  if (!state) return members->member_error(4, state.error());
  agent.state = *state;
  return agent;
}

}  // namespace halvex::types
