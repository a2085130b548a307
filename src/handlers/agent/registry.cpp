/*
 * Keeps the table of agents within bounds on count, on the bytes of one agent and on the bytes of
 * all together. Changes first await the writer turn, then compute and store their result inside
 * one table write, so a refused change leaves the table as it was. Reads go straight to the table
 * without the turn and hand out shared pointers to const agents, so a meld or split works on a
 * copy and swaps in a new object. The running byte total must move with each stored or erased
 * entry.
 */
#include "base/asio/blocking.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "handlers/agent/agent_handlers.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace halvex::agent_handlers {
namespace {

using base::ErrorChain;
using types::PlasmodiumAgent;

// ["g1", "g2"]
std::string quoted_list(const std::vector<std::string>& items) {
  // An empty list gives "[]", since the separator goes only before the second and later items.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(fmt::format("\"{}\"", items[i]));
  }
  out.push_back(']');
  return out;
}

ErrorChain registry_full() {
  return ErrorChain::because(fmt::format("Agent registry full: at most {} agents", kMaxAgents));
}

ErrorChain registry_bytes_full() {
  return ErrorChain::because(
      fmt::format("Agent registry full: at most {} bytes of agents", kMaxAgentTableBytes));
}

// A change refused at a bound says "full" only when the registry holds its bound already: one
// that would overflow a registry with room left says that it would be over it.
ErrorChain over_count(std::size_t held, std::size_t fresh) {
  // With a bound of 100, 100 held gives the "full" message, while 98 held and 3 new give the
  // longer one with both numbers.
  if (held >= kMaxAgents) return registry_full();
  return ErrorChain::because(
      fmt::format("Agent registry would be over its bound of {} agents ({} agents, {} new)",
                  kMaxAgents, held, fresh));
}

ErrorChain over_bytes(std::size_t held) {
  if (held >= kMaxAgentTableBytes) return registry_bytes_full();
  return ErrorChain::because(
      fmt::format("Agent registry would be over its bound of {} bytes of agents ({} bytes held)",
                  kMaxAgentTableBytes, held));
}

ErrorChain too_large(std::string_view name, std::size_t bytes) {
  return ErrorChain::because(
      fmt::format("Agent '{}' is too large: {} bytes, at most {}", name, bytes, kMaxAgentBytes));
}

void log_registering(const PlasmodiumAgent& agent) {
  base::module_logger(base::log_targets::kAgents)
      ->info("Registering agent '{}' (family: {}, gates: {})", agent.name, agent.family_id,
             quoted_list(agent.gates));
}

// An agent with the memory it holds, made ready to be stored.
struct Sized {
  AgentRegistry::Stored agent;
  std::size_t bytes = 0;
};

// Measured before the move, because a moved-from agent no longer holds the memory to be counted.
// The size is kept beside the agent so that the table can later subtract exactly what it added.
Sized sized(PlasmodiumAgent agent) {
  const std::size_t bytes = types::held_bytes(agent);
  return {std::make_shared<const PlasmodiumAgent>(std::move(agent)), bytes};
}

}  // namespace

// Stores the agent as a batch of one, so the same bounds and replacement rule apply as for many.
boost::asio::awaitable<base::Result<void>> AgentRegistry::register_agent(PlasmodiumAgent agent) {
  std::vector<PlasmodiumAgent> one;
  one.push_back(std::move(agent));
  auto storing = register_all(std::move(one));  // g++12 temps
  co_return co_await std::move(storing);
}

// Stores the whole batch or nothing: one agent over its own bound, or a total over a table bound,
// refuses all of it. An agent of a stored name replaces that one. Sizes are measured before the
// writer turn is taken, so other changes don't wait for it.
boost::asio::awaitable<base::Result<void>> AgentRegistry::register_all(
    std::vector<PlasmodiumAgent> batch) {
  std::vector<Sized> ready;
  ready.reserve(batch.size());
  for (auto& agent : batch) {
    log_registering(agent);
    ready.push_back(sized(std::move(agent)));
    if (ready.back().bytes > kMaxAgentBytes) {
      co_return too_large(ready.back().agent->name, ready.back().bytes);
    }
  }
  const base::AsyncMutex::Held turn = co_await writer_.lock();
  co_return table_.write([&](Table& table) -> base::Result<void> {
    // What the table holds once the batch is in, a later agent of the batch replacing an earlier
    // one of its name as it would when stored one after the other.
    std::unordered_map<std::string_view, std::size_t> last;
    // The views point into agents that the batch keeps alive until they are moved into the table
    // below, after the last use of this map.
    for (std::size_t i = 0; i < ready.size(); ++i) last[ready[i].agent->name] = i;
    std::size_t count = table.agents.size();
    std::size_t bytes = table.bytes;
    // With 100 bytes held, 40 of them by "a", a batch of "a" (30), "a" (50) and "b" (20) gives 100
    // - 40 + 50 + 20 = 130 bytes and one more agent. The first "a" counts nowhere, as it won't
    // remain.
    for (const auto& [name, at] : last) {
      const auto found = table.agents.find(std::string(name));
      if (found == table.agents.end()) {
        ++count;
      } else {
        bytes -= found->second.bytes;
      }
      bytes += ready[at].bytes;
    }
    // The count only grows from the table's size, so the difference is the number of new names and
    // can't wrap below zero.
    if (count > kMaxAgents) return over_count(table.agents.size(), count - table.agents.size());
    if (bytes > kMaxAgentTableBytes) return over_bytes(table.bytes);
    for (auto& entry : ready) {
      // The reference outlives the move of the pointer: the agent itself stays where it is and
      // only its ownership passes to the entry.
      const std::string& name = entry.agent->name;
      table.agents.insert_or_assign(name, Entry{std::move(entry.agent), entry.bytes});
    }
    table.bytes = bytes;
    return {};
  });
}

// Tells early whether the names would fit by count; a name already stored or repeated in the list
// takes no extra place. Bytes are not looked at, and no turn is held, so the answer can be
// outdated by the time of a registration, which checks again.
base::Result<void> AgentRegistry::room_for(std::span<const std::string> names) const {
  return table_.read([&](const Table& table) -> base::Result<void> {
    std::unordered_set<std::string_view> fresh;
    for (const auto& name : names) {
      if (!table.agents.contains(name)) fresh.insert(name);
    }
    if (table.agents.size() + fresh.size() > kMaxAgents) {
      return over_count(table.agents.size(), fresh.size());
    }
    return {};
  });
}

// Gives null for an unknown name. The pointer keeps its agent alive and unchanged even if the
// entry is replaced or removed afterwards.
AgentRegistry::Stored AgentRegistry::get(std::string_view name) const {
  return table_.read([&](const Table& table) -> Stored {
    const auto found = table.agents.find(std::string(name));
    if (found == table.agents.end()) return nullptr;
    return found->second.agent;
  });
}

std::vector<AgentRegistry::Stored> AgentRegistry::all() const {
  return table_.read([](const Table& table) {
    std::vector<Stored> agents;
    agents.reserve(table.agents.size());
    for (const auto& [name, entry] : table.agents) agents.push_back(entry.agent);
    return agents;
  });
}

// Waits for the writer turn although it is a single table write: a meld or split in progress
// relies on its agent still being stored when it finishes.
boost::asio::awaitable<bool> AgentRegistry::remove(std::string name) {
  const base::AsyncMutex::Held turn = co_await writer_.lock();
  co_return table_.write([&](Table& table) {
    const auto found = table.agents.find(name);
    if (found == table.agents.end()) return false;
    table.bytes -= found->second.bytes;
    table.agents.erase(found);
    return true;
  });
}

// A meld and a split hold the writer turn from their first look at the table until they have
// stored, across the pool's work: no other change runs meanwhile, so the agent they began from
// is still the stored one, under its name, when their result replaces it.
boost::asio::awaitable<base::Result<void>> AgentRegistry::meld(std::string target,
                                                               std::string source) {
  const base::AsyncMutex::Held turn = co_await writer_.lock();
  const Stored from = get(source);
  if (!from) co_return ErrorChain::because(fmt::format("Source agent '{}' not found", source));
  const Stored into = get(target);
  if (!into) co_return ErrorChain::because(fmt::format("Target agent '{}' not found", target));

  // The stored agent is const and may be in readers' hands, so the meld works on a copy. The
  // captured references stay valid because this coroutine's frame lives on while it awaits the
  // result.
  auto work = [&from, &into] {
    PlasmodiumAgent melded = *into;
    types::AgentMelding melding(melded);
    melding.take(*from);
    melding.finish();
    return sized(std::move(melded));
  };
  const Sized melded = co_await base::on_blocking_pool(std::move(work));  // g++12 temps
  if (melded.bytes > kMaxAgentBytes) co_return too_large(target, melded.bytes);

  std::optional<std::size_t> over;  // the bytes held, when the meld would not fit
  table_.write([&](Table& table) {
    Entry& stored = table.agents.at(target);
    // The source stays stored, so only the target's size changes: 1000 bytes held, a target of 300
    // and a result of 450 give 1150.
    const std::size_t bytes = table.bytes - stored.bytes + melded.bytes;
    if (bytes > kMaxAgentTableBytes) {
      over = table.bytes;
      return;
    }
    stored = Entry{melded.agent, melded.bytes};
    table.bytes = bytes;
  });
  if (over) co_return over_bytes(*over);
  // Logged only once the result is stored, so a refused meld leaves no such line.
  melded.agent->log_meld(from->name);
  co_return base::Result<void>{};
}

// Takes the gate out of the agent and stores both parts, the rest under the agent's name and the
// other under its own. Success carries the new agent's name, or an empty optional when there was
// nothing to split; an unknown agent or a passed bound is an error.
boost::asio::awaitable<base::Result<std::optional<std::string>>> AgentRegistry::split(
    std::string agent, std::string gate_id) {
  const base::AsyncMutex::Held turn = co_await writer_.lock();
  const Stored stored = get(agent);
  if (!stored) co_return ErrorChain::because(fmt::format("Agent '{}' not found", agent));

  struct Parts {
    Sized rest;
    Sized split_off;
  };
  auto work = [&stored, &gate_id]() -> std::optional<Parts> {
    PlasmodiumAgent rest = *stored;
    auto split_off = rest.split_quietly(gate_id);
    if (!split_off) return std::nullopt;
    return Parts{sized(std::move(rest)), sized(std::move(*split_off))};
  };
  const std::optional<Parts> parts = co_await base::on_blocking_pool(std::move(work));
  // Not spanned: nothing changes, nothing is logged.
  if (!parts) co_return std::optional<std::string>();

  enum class Outcome { stored, full, bytes_full };
  std::size_t held = 0;
  const Outcome outcome = table_.write([&](Table& table) {
    Entry& found = table.agents.at(agent);
    const std::string& new_name = parts->split_off.agent->name;
    const auto replaced = table.agents.find(new_name);
    // Checked before anything is stored, so that a full registry leaves the agent whole.
    if (replaced == table.agents.end() && table.agents.size() >= kMaxAgents) {
      return Outcome::full;
    }
    // Both old sizes leave the total before the new ones count: 1000 held, an agent of 300 split
    // into 200 and 150, gives 1050, or 950 if the new name replaces an agent of 100 bytes.
    std::size_t bytes = table.bytes - found.bytes + parts->rest.bytes;
    if (replaced != table.agents.end()) bytes -= replaced->second.bytes;
    bytes += parts->split_off.bytes;
    // Copied out for the error text, which is made after the table write has ended.
    held = table.bytes;
    if (bytes > kMaxAgentTableBytes) return Outcome::bytes_full;
    found = Entry{parts->rest.agent, parts->rest.bytes};
    table.agents.insert_or_assign(new_name, Entry{parts->split_off.agent, parts->split_off.bytes});
    table.bytes = bytes;
    return Outcome::stored;
  });
  switch (outcome) {
    case Outcome::stored:
      break;
    case Outcome::full:
      co_return registry_full();
    case Outcome::bytes_full:
      co_return over_bytes(held);
  }
  parts->rest.agent->log_split(gate_id);
  co_return std::optional<std::string>(parts->split_off.agent->name);
}

// Returns a copy of the route, since the pointer leads into an agent that this call may be the
// last to hold. An unknown agent and a capability without a route both give none.
std::optional<types::CapabilityRoute> AgentRegistry::resolve(std::string_view agent,
                                                             std::string_view capability) const {
  const Stored found = get(agent);
  if (!found) return std::nullopt;
  const auto* route = found->resolve(capability);
  if (route == nullptr) return std::nullopt;
  return *route;
}

}  // namespace halvex::agent_handlers
