#include "handlers/graph/continuous.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/plain_name.hpp"
#include "core/ipc/own_endpoint.hpp"
#include "graph/continuous/continuous_executor.hpp"
#include "graph/continuous/tick_clock.hpp"
#include "graph/graph_documents/graph_events.hpp"
#include "handlers/graph/graph_helpers.hpp"
#include "handlers/graph/tick_node.hpp"
#include "routing/capability_translation/registry_bound.hpp"
#include "types/registry_records.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <utility>

namespace halvex::graph_handlers {

namespace bj = boost::json;
using base::ErrorChain;

namespace {

std::shared_ptr<spdlog::logger> continuous_logger() {
  return base::module_logger(base::log_targets::kHandlersGraphContinuous);
}

// Pause and resume differ only in the command and the words around it.
struct QueuedCommand {
  SessionCommand command;
  std::string_view name;
  std::string_view log_format;
};

base::Result<bj::value> queue_command(const GraphHandler& handler, const bj::value& params,
                                      const QueuedCommand& queued) {
  auto session_id = require_session_id(params);
  if (!session_id) return std::move(session_id).error();
  // The command is queued under the read lock, so a concurrent stop cannot remove the entry
  // between the look-up and the send.
  const auto sent =
      handler.sessions->read([&](const auto& sessions) -> std::optional<continuous::SendOutcome> {
        const auto found = sessions.find(*session_id);
        if (found == sessions.end()) return std::nullopt;
        if (!found->second.send_command) return continuous::SendOutcome::Closed;
        return found->second.send_command(queued.command);
      });
  if (!sent) {
    return ErrorChain::because(fmt::format("Continuous session not found: {}", *session_id));
  }
  if (*sent == continuous::SendOutcome::Full) {
    return ErrorChain::because("Session command queue full");
  }
  if (*sent == continuous::SendOutcome::Closed) {
    return ErrorChain::because("Session command channel closed");
  }
  continuous_logger()->info(fmt::runtime(queued.log_format), *session_id);
  return bj::object{{"command", queued.name}, {"session_id", *session_id}};
}

// The sessions of these handlers carry out each node through the router, as one tick node.
class RoutedNodes : public continuous::NodeExecutor {
 public:
  explicit RoutedNodes(std::shared_ptr<neural_router::NeuralRouter> router)
      : router_(std::move(router)) {}

  boost::asio::awaitable<base::Result<bj::value>> execute_node(
      std::string node_id, graph_documents::DeploymentGraphNode node,
      std::optional<bj::value> input) override {
    auto outcome = co_await execute_tick_node(std::move(node_id), std::move(node.capability),
                                              std::move(input), router_, node.required);
    if (!outcome) co_return std::move(outcome).error();
    co_return bj::value(std::move(*outcome));
  }

 private:
  std::shared_ptr<neural_router::NeuralRouter> router_;
};

// A node's capability as the translation a session's calls resolve through: "render.frame" is
// render.frame served by "render.invoke"; a capability without a dot takes the operation
// "default". The graph's translations are one registration: none of them when the registry has
// no room for the names it does not hold yet (its refusal); a node whose texts are longer than
// a registry entry keeps registers nothing, as one whose name is not plain.
std::optional<base::ErrorChain> register_session_translations(
    const GraphHandler& handler, const graph_documents::DeploymentGraph& graph) {
  const std::string dir = runtime_socket_dir();
  std::vector<GraphTranslation> translations;
  for (const auto& node : graph.nodes) {
    if (!node.capability) continue;
    const auto dot = node.capability->find('.');
    const std::string domain = node.capability->substr(0, dot);
    const std::string operation =
        dot == std::string::npos ? std::string("default") : node.capability->substr(dot + 1);
    GraphTranslation translation{fmt::format("{}.{}", domain, operation), node.name,
                                 fmt::format("{}.invoke", domain),
                                 fmt::format("{}/{}-{}.sock", dir, node.name, handler.family_id)};
    auto problem = base::plain_name_problem("name", node.name);
    if (!problem) {
      const types::RegisteredText texts[] = {
          {"name", translation.provider},
          {"capability", translation.semantic},
          {"method", translation.method},
          {"socket", translation.socket, types::kMaxRegisteredEndpointBytes}};
      problem = types::oversized_text_refusal(texts);
    }
    // A provider whose socket is one of the gate's own would be the gate itself.
    if (!problem) {
      problem = core::ipc::own_endpoint_refusal(
          types::TransportEndpoint(types::UnixSocket{translation.socket}));
    }
    if (problem) {
      continuous_logger()->warn("   Continuous graph: not registering {} of node {}: {}",
                                *node.capability, node.id, *problem);
      continue;
    }
    translations.push_back(std::move(translation));
  }
  return register_graph_translations_at_once(handler, translations, *continuous_logger(),
                                             "   Continuous graph: registering ");
}

// Owns one session until its loop returns; dropping the executor closes the session's
// broadcaster, which ends its relay.
boost::asio::awaitable<void> run_continuous_session(
    std::shared_ptr<continuous::ContinuousExecutor> executor, std::string session_id,
    continuous::CommandReceiver commands, std::shared_ptr<continuous::NodeExecutor> nodes) {
  continuous_logger()->info("🎮 Starting continuous session: {}", session_id);
  co_await executor->run(std::move(commands), std::move(nodes));
  continuous_logger()->info("🛑 Continuous session stopped: {}", session_id);
}

// Copies one session's events onto the server's shared bus until the session's broadcaster
// closes, or the relay falls so far behind that events were lost: then the session goes on
// without relaying.
boost::asio::awaitable<void> relay_session_events(
    std::string session_id, graph_documents::GraphEventReceiver events,
    std::shared_ptr<graph_documents::GraphEventBroadcaster> shared) {
  for (;;) {
    auto event = co_await events.receive();
    if (!event) co_return;
    continuous_logger()->debug("   [tick relay {}] {}", session_id, event->debug());
    (void)shared->broadcast(std::move(*event));
  }
}

}  // namespace

boost::asio::awaitable<base::Result<bj::value>> handle_graph_start_continuous(
    const GraphHandler& handler, bj::value params) {
  auto loaded =
      load_coordinated_graph(handler, params, graph_documents::CoordinationMode::continuous);
  if (!loaded) co_return std::move(loaded).error();
  // A rate or budget no clock can keep is refused before anything starts.
  if (auto refused = continuous::tick_values_error(loaded->graph)) {
    co_return ErrorChain::because(std::move(*refused));
  }
  const bool full =
      handler.sessions->read([](const auto& sessions) { return sessions.size() >= kMaxSessions; });
  if (full) co_return ErrorChain::because("Too many continuous sessions");

  if (auto refused = register_session_translations(handler, loaded->graph)) {
    co_return std::move(*refused);
  }
  const std::string wanted_id = run_id(loaded->requested_id, base::now_utc(), true);

  graph_documents::GraphEventBroadcaster broadcaster(16);
  std::optional<graph_documents::GraphEventReceiver> relayed;
  if (handler.shared_broadcaster) relayed.emplace(broadcaster.subscribe());
  auto executor = std::make_shared<continuous::ContinuousExecutor>(std::move(loaded->graph),
                                                                   std::move(broadcaster));
  auto [sender, receiver] = continuous::make_command_channel();
  const continuous::SessionStateCell state = executor->state();

  // The entry goes in before the tasks start, so a start the full registry refuses leaves no
  // loop behind; the id may then have taken a suffix against a start in the same millisecond.
  ContinuousSession entry{loaded->requested_id, start_time_text(base::now_utc()),
                          [sender](SessionCommand command) { return sender.try_send(command); },
                          [state] { return state.current(); }};
  auto inserted = insert_session(*handler.sessions, wanted_id, std::move(entry));
  if (!inserted) co_return std::move(inserted).error();
  const std::string session_id = *inserted;
  std::string started_at = handler.sessions->read([&](const auto& sessions) {
    const auto found = sessions.find(session_id);
    return found == sessions.end() ? std::string() : found->second.started_at;
  });

  const auto io = co_await boost::asio::this_coro::executor;
  if (relayed) {
    auto relay = relay_session_events(session_id, std::move(*relayed), handler.shared_broadcaster);
    boost::asio::co_spawn(io, std::move(relay), boost::asio::detached);
  }
  auto nodes = std::make_shared<RoutedNodes>(handler.router);
  auto session = run_continuous_session(executor, session_id, std::move(receiver), nodes);
  boost::asio::co_spawn(io, std::move(session), boost::asio::detached);

  continuous_logger()->info("✅ Continuous session started: {} ({})", session_id,
                            loaded->requested_id);
  co_return bj::object{{"graph_id", loaded->requested_id},
                       {"session_id", session_id},
                       {"started_at", std::move(started_at)}};
}

boost::asio::awaitable<base::Result<bj::value>> handle_graph_pause_continuous(
    const GraphHandler& handler, bj::value params) {
  co_return queue_command(
      handler, params, {SessionCommand::Pause, "pause", "⏸️  Paused continuous session: {}"});
}

boost::asio::awaitable<base::Result<bj::value>> handle_graph_resume_continuous(
    const GraphHandler& handler, bj::value params) {
  co_return queue_command(
      handler, params,
      {SessionCommand::Resume, "resume", "▶️  Resumed continuous session: {}"});
}

boost::asio::awaitable<base::Result<bj::value>> handle_graph_stop_continuous(
    const GraphHandler& handler, bj::value params) {
  auto session_id = require_session_id(params);
  if (!session_id) co_return std::move(session_id).error();
  auto removed = handler.sessions->write([&](auto& sessions) -> std::optional<ContinuousSession> {
    const auto found = sessions.find(*session_id);
    if (found == sessions.end()) return std::nullopt;
    ContinuousSession session = std::move(found->second);
    sessions.erase(found);
    return session;
  });
  if (!removed) {
    co_return ErrorChain::because(fmt::format("Continuous session not found: {}", *session_id));
  }
  // Sent after the lock is gone; a loop that has already ended has nothing left to stop.
  if (removed->send_command) removed->send_command(SessionCommand::Stop);
  continuous_logger()->info("🛑 Stopped continuous session: {}", *session_id);
  co_return bj::object{{"command", "stop"}, {"session_id", *session_id}};
}

boost::asio::awaitable<base::Result<bj::value>> handle_graph_tick_status(
    const GraphHandler& handler, bj::value /*params*/) {
  bj::array listed = handler.sessions->read([](const auto& sessions) {
    bj::array list;
    for (const auto& [id, session] : sessions) {
      const SessionState state = session.state ? session.state() : SessionState::Starting;
      list.push_back(bj::object{{"graph_id", session.graph_id},
                                {"session_id", id},
                                {"started_at", session.started_at},
                                {"state", debug_name(state)}});
    }
    return list;
  });
  const auto count = static_cast<std::uint64_t>(listed.size());
  co_return bj::object{{"count", count},
                       {"has_shared_broadcaster", handler.shared_broadcaster != nullptr},
                       {"sessions", std::move(listed)}};
}

base::Result<std::string> insert_session(SessionRegistry& sessions, std::string id,
                                         ContinuousSession session) {
  return sessions.write([&](auto& map) -> base::Result<std::string> {
    if (map.size() >= kMaxSessions) return ErrorChain::because("Too many continuous sessions");
    std::string chosen = id;
    for (unsigned suffix = 2; map.contains(chosen); ++suffix) {
      chosen = fmt::format("{}-{}", id, suffix);
    }
    map.emplace(chosen, std::move(session));
    return chosen;
  });
}

void stop_all_sessions(SessionRegistry& sessions) {
  auto taken = sessions.write([](auto& map) { return std::exchange(map, {}); });
  for (auto& [id, session] : taken) {
    if (session.send_command) session.send_command(SessionCommand::Stop);
    continuous_logger()->info("🛑 Stopped continuous session: {}", id);
  }
}

}  // namespace halvex::graph_handlers
