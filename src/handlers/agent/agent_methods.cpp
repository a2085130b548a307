/*
 * Answers the "agent.*" requests: the method name picks a handler, which reads its parameters from
 * the parsed JSON, calls the agent registry and builds a JSON reply. Handlers that change the
 * registry await its turn for changes, while those that only read it get their answer at once.
 * Work that grows with the size of the agents, such as writing them as JSON or building them from
 * a snapshot, runs on the blocking pool. Missing parameters and refused changes come back as a
 * failed Result, but a lookup that finds nothing is a successful reply with an "error" member.
 */
#include "handlers/agent/agent_handlers.hpp"

#include "base/asio/blocking.hpp"
#include "base/json/list_budget.hpp"
#include "core/ipc/reply_bound.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <optional>
#include <set>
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
  // An empty string counts as given, so the handlers' checks for a missing parameter let it
  // through to the registry.
  return std::string(member->get_string());
}

// Makes the request itself fail, unlike error_reply, whose text travels inside a successful reply.
ErrorChain missing(std::string_view what) { return ErrorChain::because(std::string(what)); }

// For lookups that find nothing: the Result succeeds and the client reads the "error" member.
bj::value error_reply(std::string text) {
  bj::object reply;
  reply.emplace("error", std::move(text));
  return reply;
}

boost::asio::awaitable<Result<bj::value>> create(AgentRegistry& registry,
                                                 const json::Document& params) {
  // Taken from the whole document, because the parsed value holds just the last of repeated
  // members and could not show that one was given twice.
  const json::RepeatedMembers repeats(params);
  auto agent = types::read_plasmodium_agent(params.value, &repeats);
  if (!agent) co_return ErrorChain::because(agent.error().message);
  // Copied before the agent is moved into the registry, since the reply still needs it.
  std::string name = agent->name;
  auto storing = registry.register_agent(std::move(*agent));  // g++12 temps
  if (auto stored = co_await std::move(storing); !stored) co_return stored.error();
  bj::object reply;
  reply.emplace("created", std::move(name));
  co_return bj::value(std::move(reply));
}

// An agent's JSON form, or the whole table's, is as large as the agents: written on the blocking
// pool, from agents that nobody changes.
boost::asio::awaitable<bj::value> json_of(AgentRegistry::Stored agent) {
  // Capturing by reference works because the agent lives in this coroutine's frame, which stays
  // suspended until the pool has finished.
  auto write = [&agent] { return types::to_json_value(*agent); };
  co_return co_await base::on_blocking_pool(std::move(write));
}

boost::asio::awaitable<Result<bj::value>> get(const AgentRegistry& registry,
                                              const bj::value& params) {
  const auto name = text_param(params, "name");
  if (!name) co_return missing("Missing agent name");
  auto agent = registry.get(*name);
  if (!agent) co_return error_reply(fmt::format("Agent '{}' not found", *name));
  // The shared pointer keeps this agent alive while it is written, even if it is removed or
  // replaced in the registry meanwhile.
  co_return co_await json_of(std::move(agent));
}

// The table can hold more than one reply may (kMaxAgentTableBytes): past the reply's bound the
// agents are left out and counted, "count" being the agents listed.
boost::asio::awaitable<bj::value> list(const AgentRegistry& registry) {
  // Holds shared pointers to the agents stored at this moment, so the writing below needs no lock
  // and later changes to the table do not show in the reply.
  auto agents = registry.all();
  // The room is worked out here, when the closure is made, and travels with it; the agents stay in
  // this frame and are only referred to.
  auto write = [&agents, room = core::ipc::reply_list_room()] {
    json::ListBudget budget(room);
    json::ListCut cut(budget);
    bj::array array = json::cut_rows(agents, cut, [](const AgentRegistry::Stored& agent) {
      return types::to_json_value(*agent);
    });
    bj::object reply;
    // Read before the array is moved into the reply. With five agents stored and room for three,
    // "count" is 3 and two are reported as omitted.
    reply.emplace("count", static_cast<std::uint64_t>(array.size()));
    reply.emplace("agents", std::move(array));
    json::mark_cut(reply, "agents", cut.omitted());
    return bj::value(std::move(reply));
  };
  co_return co_await base::on_blocking_pool(std::move(write));
}

boost::asio::awaitable<Result<bj::value>> remove(AgentRegistry& registry, const bj::value& params) {
  auto name = text_param(params, "name");
  if (!name) co_return missing("Missing agent name");
  auto removing = registry.remove(std::move(*name));  // g++12 temps
  // False when no agent had that name, which is an ordinary reply and not an error.
  const bool removed = co_await std::move(removing);
  bj::object reply;
  reply.emplace("removed", removed);
  co_return bj::value(std::move(reply));
}

boost::asio::awaitable<Result<bj::value>> meld(AgentRegistry& registry, const bj::value& params) {
  auto target = text_param(params, "target");
  if (!target) co_return missing("Missing target agent");
  auto source = text_param(params, "source");
  if (!source) co_return missing("Missing source agent");
  // The target is copied because the reply names it afterwards; the source is not needed again and
  // is moved.
  auto melding = registry.meld(*target, std::move(*source));  // g++12 temps
  if (auto melded = co_await std::move(melding); !melded) co_return melded.error();
  bj::object reply;
  reply.emplace("melded", true);
  reply.emplace("target", std::move(*target));
  co_return bj::value(std::move(reply));
}

boost::asio::awaitable<Result<bj::value>> split(AgentRegistry& registry, const bj::value& params) {
  auto agent = text_param(params, "agent");
  if (!agent) co_return missing("Missing agent name");
  auto gate_id = text_param(params, "gate_id");
  if (!gate_id) co_return missing("Missing gate_id");
  auto splitting = registry.split(std::move(*agent), std::move(*gate_id));  // g++12 temps
  auto new_agent = co_await std::move(splitting);
  // Two layers are unpacked here: the Result tells whether the split could be carried out, and the
  // optional inside it whether the agent spanned the gate.
  if (!new_agent) co_return new_agent.error();
  bj::object reply;
  if (*new_agent) {
    reply.emplace("new_agent", **new_agent);
  } else {
    // The agent does not span the gate: the reply has a null "new_agent" and "split" false, and
    // the request still succeeds.
    reply.emplace("new_agent", nullptr);
  }
  reply.emplace("split", new_agent->has_value());
  co_return bj::value(std::move(reply));
}

// Not a coroutine: a read does not wait for the registry's turn, and a single route is written in
// place instead of on the pool.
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
  // An operation that is absent or not a string becomes "call", so the capability "storage" alone
  // plans the method "storage.call".
  const std::string operation = text_param(params, "operation").value_or("call");

  bj::object reply;
  reply.emplace("agent", *agent);
  reply.emplace("capability", *capability);
  auto found = registry.resolve(*agent, *capability);
  if (!found) {
    // The reply already names the agent and capability; this form adds the reason and "routed"
    // false, and has no "dispatch", "operation" or "route" member.
    reply.emplace("error",
                  fmt::format("No route for capability '{}' in agent '{}'", *capability, *agent));
    reply.emplace("routed", false);
    return bj::value(std::move(reply));
  }
  bj::object dispatch;
  dispatch.emplace("method", fmt::format("{}.{}", *capability, operation));
  dispatch.emplace("target", found->socket);
  // The route's own flag decides the transport: a local one goes over the Unix socket, any other
  // through the mesh relay. The socket is given as the target in both cases.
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

// The names the snapshot's agents would have: each reachable gate's, then "collective"; none
// when no gate is reachable.
std::vector<std::string> agent_names(const types::PlasmodiumState& state) {
  // The views point into the state, which outlives this set. The set merges repeated ids and sorts
  // them: reachable gates b, a, b and an unreachable c give a, b, collective.
  std::set<std::string_view> gates;
  for (const auto& gate : state.gates) {
    if (gate.reachable) gates.insert(gate.gate_id);
  }
  std::vector<std::string> names(gates.begin(), gates.end());
  if (!names.empty()) names.emplace_back("collective");
  return names;
}

// The snapshot is read, the registry's room for its agents checked, and the agents built on the
// blocking pool, without the lock or the writer turn; they are then stored together, in the
// turn of the registry's changes.
boost::asio::awaitable<Result<bj::value>> auto_meld(AgentRegistry& registry,
                                                    const json::Document& params) {
  const json::RepeatedMembers repeats(params);
  auto state = types::read_plasmodium_state(params.value, &repeats);
  if (!state) co_return ErrorChain::because(state.error().message);
  const std::vector<std::string> names = agent_names(*state);
  // Refuses a snapshot that cannot fit before the costly building starts. Other changes may run
  // before the agents are stored, so register_all can still refuse them below.
  if (auto room = registry.room_for(names); !room) co_return room.error();
  // The state is referred to, not copied; it stays in this frame while the pool works, and its
  // family id is moved out only for the reply.
  auto build = [&state] { return build_collective_agents(*state); };
  auto agents = co_await base::on_blocking_pool(std::move(build));  // g++12 temps
  if (!agents) co_return agents.error();
  // Counted before the agents are moved away. The collective is included: two reachable gates give
  // 3.
  const auto built = static_cast<std::uint64_t>(agents->size());
  auto storing = registry.register_all(std::move(*agents));  // g++12 temps
  if (auto stored = co_await std::move(storing); !stored) co_return stored.error();
  bj::object reply;
  reply.emplace("agents_created", built);
  reply.emplace("auto_melded", true);
  reply.emplace("family_id", std::move(state->family_id));
  co_return bj::value(std::move(reply));
}

boost::asio::awaitable<Result<bj::value>> run(AgentRegistry& registry, std::string_view method,
                                              const json::Document& document) {
  // Comes before the check for null params because listing needs none.
  if (method == "agent.list") co_return co_await list(registry);
  const bj::value& params = document.value;
  // Checked ahead of the params, so an unknown method is reported as such even when it comes
  // without any. The names here must match the branches below: one listed here without its own
  // branch would fall through to auto_meld.
  const bool known = method == "agent.create" || method == "agent.get" ||
                     method == "agent.remove" || method == "agent.meld" ||
                     method == "agent.split" || method == "agent.resolve" ||
                     method == "agent.route" || method == "agent.auto_meld";
  if (!known) co_return ErrorChain::because(fmt::format("Unknown agent method: {}", method));
  if (params.is_null()) co_return missing("Missing params");
  // This method and auto_meld get the whole document, from which they find repeated members; the
  // others need only the parsed value.
  if (method == "agent.create") co_return co_await create(registry, document);
  if (method == "agent.get") co_return co_await get(registry, params);
  if (method == "agent.remove") co_return co_await remove(registry, params);
  if (method == "agent.meld") co_return co_await meld(registry, params);
  if (method == "agent.split") co_return co_await split(registry, params);
  if (method == "agent.resolve") co_return resolve(registry, params);
  if (method == "agent.route") co_return route(registry, params);
  co_return co_await auto_meld(registry, document);
}

}  // namespace

// Takes the method and params by value so that they live in this coroutine's frame: run and the
// handlers keep only a view and references to them across their waits. The handlers object is
// itself a reference, and its registry is passed on without another shared pointer, so the caller
// must keep it alive until the reply is ready.
boost::asio::awaitable<Result<bj::value>> handle_agent(const AgentHandlers& handlers,
                                                       std::string method, json::Document params) {
  co_return co_await run(*handlers.registry, method, params);
}

}  // namespace halvex::agent_handlers
