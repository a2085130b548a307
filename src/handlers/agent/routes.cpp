/*
 * Builds the table that maps the agent method names to one shared handler; a new operation needs
 * its name added here as well as support in that handler.
 */
#include "handlers/agent/routes.hpp"

#include "handlers/agent/agent_handlers.hpp"

namespace halvex::agent_handlers {

std::vector<handlers::RouteRow<AgentHandlers>> routes() {
  return {
      {.methods = {"agent.create", "agent.list", "agent.get", "agent.remove", "agent.meld",
                   "agent.split", "agent.resolve", "agent.route", "agent.auto_meld"},
       .summary = "Runs the routing-agent operation that the name gives after \"agent.\".",
       .handler_file = "handlers/agent/agent_methods.cpp",
       .record_handler = &handle_agent},
  };
}

}  // namespace halvex::agent_handlers
