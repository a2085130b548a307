#include "handlers/agent/routes.hpp"

#include "handlers/agent/agent_handlers.hpp"

namespace halvex::agent_handlers {

using handlers::Route;

std::vector<handlers::MethodRouteRow<AgentHandlers>> routes() {
  return {
      {Route::Agent,
       {"agent.create", "agent.list", "agent.get", "agent.remove", "agent.meld", "agent.split",
        "agent.resolve", "agent.route", "agent.auto_meld"},
       &handle_agent},
  };
}

}  // namespace halvex::agent_handlers
