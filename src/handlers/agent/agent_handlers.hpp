#pragma once

// The routing agents of one server: an in-memory registry of agents by name and the "agent.*"
// methods over it. Nothing here forwards a call: "agent.route" only plans where a call should go.
// The registry is not persisted; it starts empty with the server and is gone when it stops.

#include "base/asio/async_mutex.hpp"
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

// Clients fill the registry, so it is bounded in agents and in the memory they hold
// (types::held_bytes); replacing a stored name is always allowed within the bytes. An agent holds
// at most 16 MiB, about what one request may carry, and the table at most 64 MiB, more than one
// reply holds (core::ipc::kMaxReplyBytes): "agent.list" lists the agents that fit and counts the
// rest, and an agent whose JSON form would pass the bound is answered with the error that says so.
inline constexpr std::size_t kMaxAgents = 10000;
inline constexpr std::size_t kMaxAgentBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxAgentTableBytes = std::size_t{64} << 20;

// Agents by name, behind one reader-writer lock that no operation holds while it waits for
// anything else. A stored agent is never changed: meld and split make the changed agent on the
// blocking pool from the stored one, off every event loop and outside the lock. Every change of
// the table (a registration, a removal, a meld, a split) takes the registry's one writer turn
// first and keeps it until it has stored its result, the pool's work included: changes run one
// after the other in the order they came, so the agent a change began from is still the stored
// one when it stores, and changes sent at once all succeed. A change waiting for its turn holds
// no thread. Reads never wait for the turn: they see the table as the last change left it.
class AgentRegistry {
 public:
  using Stored = std::shared_ptr<const types::PlasmodiumAgent>;

  // Stores the agent under its name, replacing one of that name. Fails when the agent is too
  // large, or when the name is new and the registry is full (in agents or in bytes).
  boost::asio::awaitable<base::Result<void>> register_agent(types::PlasmodiumAgent agent);

  // Stores every one of the agents, in order, in one turn and one hold of the lock: a batch that
  // would overflow the registry is refused before any of it is stored.
  boost::asio::awaitable<base::Result<void>> register_all(
      std::vector<types::PlasmodiumAgent> agents);

  // Whether agents of these names could be stored now, counted before any of them is built.
  base::Result<void> room_for(std::span<const std::string> names) const;

  Stored get(std::string_view name) const;

  // Every stored agent, in the map's order.
  std::vector<Stored> all() const;

  // Whether an agent of that name was stored.
  boost::asio::awaitable<bool> remove(std::string name);

  // Melds the source, as it is when this meld's turn comes, into the target; the source stays as
  // it is.
  boost::asio::awaitable<base::Result<void>> meld(std::string target, std::string source);

  // Splits the gate out of the stored agent and stores the new agent, both at once. The new
  // agent's name, or none when the agent does not span the gate.
  boost::asio::awaitable<base::Result<std::optional<std::string>>> split(std::string agent,
                                                                         std::string gate_id);

  // A copy of the agent's preferred route of the capability.
  std::optional<types::CapabilityRoute> resolve(std::string_view agent,
                                                std::string_view capability) const;

 private:
  struct Entry {
    Stored agent;
    std::size_t bytes = 0;
  };
  struct Table {
    std::unordered_map<std::string, Entry> agents;
    std::size_t bytes = 0;  // of every stored agent
  };
  // Held by each change from before it reads the table until it has stored; only its holder
  // writes table_.
  base::AsyncMutex writer_;
  base::Guarded<Table> table_;
};

struct AgentHandlers {
  std::shared_ptr<AgentRegistry> registry = std::make_shared<AgentRegistry>();
};

// One agent per reachable gate, routing each capability of the gate's healthy vantles, then the
// agent "collective" melding them all; empty when no gate is reachable. Refused, before the
// route past the bound is made, when the collective would hold more than `max_agent_bytes`.
base::Result<std::vector<types::PlasmodiumAgent>> build_collective_agents(
    const types::PlasmodiumState& state, std::size_t max_agent_bytes = kMaxAgentBytes);

// Runs one of the nine "agent.*" methods; `params` holds JSON null when the request has none.
// "agent.create" and "agent.auto_meld" read them as records and refuse a member of one given
// twice; the others look their members up as the parsed value holds them (the last of repeats).
boost::asio::awaitable<base::Result<boost::json::value>> handle_agent(const AgentHandlers& handlers,
                                                                      std::string method,
                                                                      json::Document params);

}  // namespace halvex::agent_handlers
