#include "handlers/graph/continuous.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "handlers/graph/graph_helpers.hpp"
#include "handlers/route_row.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <utility>

namespace halvex::graph_handlers {

namespace json = boost::json;
using base::ErrorChain;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kHandlersGraphContinuous);
}

// Pause and resume differ only in the command and the words around it.
struct QueuedCommand {
  SessionCommand command;
  std::string_view name;
  std::string_view log_format;
};

base::Result<json::value> queue_command(const GraphHandler& handler, const json::value& params,
                                        const QueuedCommand& queued) {
  auto session_id = require_session_id(params);
  if (!session_id) return std::move(session_id).error();
  // The command is queued under the read lock, so a concurrent stop cannot remove the entry
  // between the look-up and the send.
  const std::optional<bool> sent =
      handler.sessions->read([&](const auto& sessions) -> std::optional<bool> {
        const auto found = sessions.find(*session_id);
        if (found == sessions.end()) return std::nullopt;
        return found->second.send_command && found->second.send_command(queued.command);
      });
  if (!sent) {
    return ErrorChain::because(fmt::format("Continuous session not found: {}", *session_id));
  }
  if (!*sent) return ErrorChain::because("Session command channel closed");
  logger()->info(fmt::runtime(queued.log_format), *session_id);
  return json::object{{"command", queued.name}, {"session_id", *session_id}};
}

}  // namespace

boost::asio::awaitable<base::Result<json::value>> handle_graph_start_continuous(
    const GraphHandler& handler, json::value params) {
  auto loaded =
      load_coordinated_graph(handler, params, graph_documents::CoordinationMode::continuous);
  if (!loaded) co_return std::move(loaded).error();
  const bool full =
      handler.sessions->read([](const auto& sessions) { return sessions.size() >= kMaxSessions; });
  if (full) co_return ErrorChain::because("Too many continuous sessions");
  co_return handlers::not_available_yet();
}

boost::asio::awaitable<base::Result<json::value>> handle_graph_pause_continuous(
    const GraphHandler& handler, json::value params) {
  co_return queue_command(
      handler, params, {SessionCommand::Pause, "pause", "⏸️  Paused continuous session: {}"});
}

boost::asio::awaitable<base::Result<json::value>> handle_graph_resume_continuous(
    const GraphHandler& handler, json::value params) {
  co_return queue_command(
      handler, params,
      {SessionCommand::Resume, "resume", "▶️  Resumed continuous session: {}"});
}

boost::asio::awaitable<base::Result<json::value>> handle_graph_stop_continuous(
    const GraphHandler& handler, json::value params) {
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
  logger()->info("🛑 Stopped continuous session: {}", *session_id);
  co_return json::object{{"command", "stop"}, {"session_id", *session_id}};
}

boost::asio::awaitable<base::Result<json::value>> handle_graph_tick_status(
    const GraphHandler& handler, json::value /*params*/) {
  json::array listed = handler.sessions->read([](const auto& sessions) {
    json::array list;
    for (const auto& [id, session] : sessions) {
      const SessionState state = session.state ? session.state() : SessionState::Starting;
      list.push_back(json::object{{"graph_id", session.graph_id},
                                  {"session_id", id},
                                  {"started_at", session.started_at},
                                  {"state", debug_name(state)}});
    }
    return list;
  });
  const auto count = static_cast<std::uint64_t>(listed.size());
  co_return json::object{{"count", count},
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
    logger()->info("🛑 Stopped continuous session: {}", id);
  }
}

}  // namespace halvex::graph_handlers
