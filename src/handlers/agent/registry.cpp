#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "handlers/agent/agent_handlers.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <unordered_set>

namespace halvex::agent_handlers {
namespace {

// ["g1", "g2"]
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(fmt::format("\"{}\"", items[i]));
  }
  out.push_back(']');
  return out;
}

base::ErrorChain registry_full() {
  return base::ErrorChain::because(
      fmt::format("Agent registry full: at most {} agents", kMaxAgents));
}

}  // namespace

base::Result<void> AgentRegistry::register_agent(types::PlasmodiumAgent agent) {
  base::module_logger(base::log_targets::kAgents)
      ->info("Registering agent '{}' (family: {}, gates: {})", agent.name, agent.family_id,
             quoted_list(agent.gates));
  return agents_.write([&](Agents& agents) -> base::Result<void> {
    auto found = agents.find(agent.name);
    if (found != agents.end()) {
      found->second = std::move(agent);
      return {};
    }
    if (agents.size() >= kMaxAgents) return registry_full();
    std::string name = agent.name;
    agents.emplace(std::move(name), std::move(agent));
    return {};
  });
}

base::Result<void> AgentRegistry::room_for(std::span<const types::PlasmodiumAgent> batch) const {
  return agents_.read([&](const Agents& agents) -> base::Result<void> {
    std::unordered_set<std::string_view> fresh;
    for (const auto& agent : batch) {
      if (!agents.contains(agent.name)) fresh.insert(agent.name);
    }
    if (agents.size() + fresh.size() > kMaxAgents) return registry_full();
    return {};
  });
}

std::optional<types::PlasmodiumAgent> AgentRegistry::get(std::string_view name) const {
  return agents_.read([&](const Agents& agents) -> std::optional<types::PlasmodiumAgent> {
    const auto found = agents.find(std::string(name));
    if (found == agents.end()) return std::nullopt;
    return found->second;
  });
}

boost::json::value AgentRegistry::list() const {
  return agents_.read([](const Agents& agents) {
    boost::json::array array;
    array.reserve(agents.size());
    for (const auto& [name, agent] : agents) array.push_back(types::to_json_value(agent));
    boost::json::object reply;
    reply.emplace("agents", std::move(array));
    reply.emplace("count", static_cast<std::uint64_t>(agents.size()));
    return boost::json::value(std::move(reply));
  });
}

bool AgentRegistry::remove(std::string_view name) {
  return agents_.write([&](Agents& agents) { return agents.erase(std::string(name)) > 0; });
}

base::Result<void> AgentRegistry::meld(std::string_view target, std::string_view source) {
  auto source_copy = get(source);
  if (!source_copy) {
    return base::ErrorChain::because(fmt::format("Source agent '{}' not found", source));
  }
  return agents_.write([&](Agents& agents) -> base::Result<void> {
    const auto found = agents.find(std::string(target));
    if (found == agents.end()) {
      return base::ErrorChain::because(fmt::format("Target agent '{}' not found", target));
    }
    found->second.meld(*source_copy);
    return {};
  });
}

base::Result<std::optional<std::string>> AgentRegistry::split(std::string_view agent,
                                                              std::string_view gate_id) {
  return agents_.write([&](Agents& agents) -> base::Result<std::optional<std::string>> {
    const auto found = agents.find(std::string(agent));
    if (found == agents.end()) {
      return base::ErrorChain::because(fmt::format("Agent '{}' not found", agent));
    }
    // The new agent's slot is checked before the split, so that a full registry leaves the
    // agent whole.
    const std::string new_name = fmt::format("{}-{}", agent, gate_id);
    const bool spans = std::find(found->second.gates.begin(), found->second.gates.end(), gate_id) !=
                       found->second.gates.end();
    if (spans && !agents.contains(new_name) && agents.size() >= kMaxAgents) return registry_full();
    auto split_off = found->second.split(gate_id);
    if (!split_off) return std::optional<std::string>();
    agents.insert_or_assign(split_off->name, *split_off);
    return std::optional<std::string>(split_off->name);
  });
}

std::optional<types::CapabilityRoute> AgentRegistry::resolve(std::string_view agent,
                                                             std::string_view capability) const {
  return agents_.read([&](const Agents& agents) -> std::optional<types::CapabilityRoute> {
    const auto found = agents.find(std::string(agent));
    if (found == agents.end()) return std::nullopt;
    const auto* route = found->second.resolve(capability);
    if (route == nullptr) return std::nullopt;
    return *route;
  });
}

}  // namespace halvex::agent_handlers
