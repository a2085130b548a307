#pragma once

// The routing agents of one server: an in-memory registry of agents by name and the "agent.*"
// methods over it. Nothing here forwards a call: "agent.route" only plans where a call should go.
// The registry is not persisted; it starts empty with the server and is gone when it stops.

#include "base/error_chain.hpp"
#include "base/guarded.hpp"
#include "base/json/read.hpp"
#include "types/daroruradu.hpp"
#include "types/registry_records.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvex::agent_handlers {

// Clients fill the registry, so it is bounded; replacing a stored name is always allowed.
inline constexpr std::size_t kMaxAgents = 10000;

// Agents by name, behind one reader-writer lock that no operation holds while it waits for
// anything else.
class AgentRegistry {
 public:
  // Stores the agent under its name, replacing one of that name. Fails only when the name is new
  // and the registry is full.
  base::Result<void> register_agent(types::PlasmodiumAgent agent);

  // Whether every one of the agents could be stored now: a batch that would overflow the
  // registry is refused before any of it is stored.
  base::Result<void> room_for(std::span<const types::PlasmodiumAgent> agents) const;

  std::optional<types::PlasmodiumAgent> get(std::string_view name) const;

  // {"agents": [...], "count": n}, written under the shared lock.
  boost::json::value list() const;

  bool remove(std::string_view name);

  // Melds a copy of the source (taken under the shared lock) into the stored target (under the
  // exclusive lock); the source stays as it is.
  base::Result<void> meld(std::string_view target, std::string_view source);

  // Splits the gate out of the stored agent and stores the new agent, in one exclusive hold. The
  // new agent's name, or none when the agent does not span the gate.
  base::Result<std::optional<std::string>> split(std::string_view agent, std::string_view gate_id);

  // A copy of the agent's preferred route of the capability.
  std::optional<types::CapabilityRoute> resolve(std::string_view agent,
                                                std::string_view capability) const;

 private:
  using Agents = std::unordered_map<std::string, types::PlasmodiumAgent>;
  base::Guarded<Agents> agents_;
};

struct AgentHandlers {
  std::shared_ptr<AgentRegistry> registry = std::make_shared<AgentRegistry>();
};

// One agent per reachable gate, routing each capability of the gate's healthy vantles, then the
// agent "collective" melding them all; empty when no gate is reachable.
std::vector<types::PlasmodiumAgent> build_collective_agents(const types::PlasmodiumState& state);

// Runs one of the nine "agent.*" methods; `params` holds JSON null when the request has none.
// "agent.create" and "agent.auto_meld" read them as records and refuse a member of one given
// twice; the others look their members up as the parsed value holds them (the last of repeats).
boost::asio::awaitable<base::Result<boost::json::value>> handle_agent(const AgentHandlers& handlers,
                                                                      std::string method,
                                                                      json::Document params);

}  // namespace halvex::agent_handlers
