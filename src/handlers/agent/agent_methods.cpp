#include "handlers/agent/agent_handlers.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace halvex::agent_handlers {
namespace {

namespace bj = boost::json;
using base::ErrorChain;
using base::Result;

// A named parameter counts only as a string; any other type, or params that are not an object,
// count as missing.
std::optional<std::string> text_param(const bj::value& params, std::string_view name) {
  const auto* object = params.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* member = object->if_contains(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->get_string());
}

ErrorChain missing(std::string_view what) { return ErrorChain::because(std::string(what)); }

bj::value error_reply(std::string text) {
  bj::object reply;
  reply.emplace("error", std::move(text));
  return reply;
}

Result<bj::value> create(AgentRegistry& registry, const json::Document& params) {
  const json::RepeatedMembers repeats(params);
  auto agent = types::read_plasmodium_agent(params.value, &repeats);
  if (!agent) return ErrorChain::because(agent.error().message);
  std::string name = agent->name;
  if (auto stored = registry.register_agent(std::move(*agent)); !stored) return stored.error();
  bj::object reply;
  reply.emplace("created", std::move(name));
  return bj::value(std::move(reply));
}

Result<bj::value> get(const AgentRegistry& registry, const bj::value& params) {
  const auto name = text_param(params, "name");
  if (!name) return missing("Missing agent name");
  auto agent = registry.get(*name);
  if (!agent) return error_reply(fmt::format("Agent '{}' not found", *name));
  return types::to_json_value(*agent);
}

Result<bj::value> remove(AgentRegistry& registry, const bj::value& params) {
  const auto name = text_param(params, "name");
  if (!name) return missing("Missing agent name");
  bj::object reply;
  reply.emplace("removed", registry.remove(*name));
  return bj::value(std::move(reply));
}

Result<bj::value> meld(AgentRegistry& registry, const bj::value& params) {
  const auto target = text_param(params, "target");
  if (!target) return missing("Missing target agent");
  const auto source = text_param(params, "source");
  if (!source) return missing("Missing source agent");
  if (auto melded = registry.meld(*target, *source); !melded) return melded.error();
  bj::object reply;
  reply.emplace("melded", true);
  reply.emplace("target", *target);
  return bj::value(std::move(reply));
}

Result<bj::value> split(AgentRegistry& registry, const bj::value& params) {
  const auto agent = text_param(params, "agent");
  if (!agent) return missing("Missing agent name");
  const auto gate_id = text_param(params, "gate_id");
  if (!gate_id) return missing("Missing gate_id");
  auto new_agent = registry.split(*agent, *gate_id);
  if (!new_agent) return new_agent.error();
  bj::object reply;
  if (*new_agent) {
    reply.emplace("new_agent", **new_agent);
  } else {
    reply.emplace("new_agent", nullptr);
  }
  reply.emplace("split", new_agent->has_value());
  return bj::value(std::move(reply));
}

Result<bj::value> resolve(const AgentRegistry& registry, const bj::value& params) {
  const auto agent = text_param(params, "agent");
  if (!agent) return missing("Missing agent name");
  const auto capability = text_param(params, "capability");
  if (!capability) return missing("Missing capability");
  auto route = registry.resolve(*agent, *capability);
  if (!route) return error_reply("No route found");
  return types::to_json_value(*route);
}

// Plans the call without making it: which socket, by which transport.
Result<bj::value> route(const AgentRegistry& registry, const bj::value& params) {
  const auto agent = text_param(params, "agent");
  if (!agent) return missing("Missing agent name");
  const auto capability = text_param(params, "capability");
  if (!capability) return missing("Missing capability domain");
  const std::string operation = text_param(params, "operation").value_or("call");

  bj::object reply;
  reply.emplace("agent", *agent);
  reply.emplace("capability", *capability);
  auto found = registry.resolve(*agent, *capability);
  if (!found) {
    reply.emplace("error",
                  fmt::format("No route for capability '{}' in agent '{}'", *capability, *agent));
    reply.emplace("routed", false);
    return bj::value(std::move(reply));
  }
  bj::object dispatch;
  dispatch.emplace("method", fmt::format("{}.{}", *capability, operation));
  dispatch.emplace("target", found->socket);
  dispatch.emplace("transport", found->is_local ? "unix_socket" : "mesh_relay");
  bj::object planned;
  planned.emplace("gate_id", found->gate_id);
  planned.emplace("is_local", found->is_local);
  planned.emplace("socket", found->socket);
  planned.emplace("vantle", found->vantle);
  reply.emplace("dispatch", std::move(dispatch));
  reply.emplace("operation", operation);
  reply.emplace("route", std::move(planned));
  reply.emplace("routed", true);
  return bj::value(std::move(reply));
}

// The snapshot is read and the agents built without the lock; each agent is then stored in turn,
// so other requests may see some of them before the rest.
Result<bj::value> auto_meld(AgentRegistry& registry, const json::Document& params) {
  const json::RepeatedMembers repeats(params);
  auto state = types::read_plasmodium_state(params.value, &repeats);
  if (!state) return ErrorChain::because(state.error().message);
  auto agents = build_collective_agents(*state);
  const auto built = static_cast<std::uint64_t>(agents.size());
  if (auto room = registry.room_for(agents); !room) return room.error();
  for (auto& agent : agents) {
    if (auto stored = registry.register_agent(std::move(agent)); !stored) return stored.error();
  }
  bj::object reply;
  reply.emplace("agents_created", built);
  reply.emplace("auto_melded", true);
  reply.emplace("family_id", std::move(state->family_id));
  return bj::value(std::move(reply));
}

Result<bj::value> run(AgentRegistry& registry, std::string_view method,
                      const json::Document& document) {
  if (method == "agent.list") return registry.list();
  const bj::value& params = document.value;
  const bool known = method == "agent.create" || method == "agent.get" ||
                     method == "agent.remove" || method == "agent.meld" ||
                     method == "agent.split" || method == "agent.resolve" ||
                     method == "agent.route" || method == "agent.auto_meld";
  if (!known) return ErrorChain::because(fmt::format("Unknown agent method: {}", method));
  if (params.is_null()) return missing("Missing params");
  if (method == "agent.create") return create(registry, document);
  if (method == "agent.get") return get(registry, params);
  if (method == "agent.remove") return remove(registry, params);
  if (method == "agent.meld") return meld(registry, params);
  if (method == "agent.split") return split(registry, params);
  if (method == "agent.resolve") return resolve(registry, params);
  if (method == "agent.route") return route(registry, params);
  return auto_meld(registry, document);
}

}  // namespace

boost::asio::awaitable<Result<bj::value>> handle_agent(const AgentHandlers& handlers,
                                                       std::string method, json::Document params) {
  co_return run(*handlers.registry, method, params);
}

}  // namespace halvex::agent_handlers
