#include "handlers/agent/routes.hpp"

namespace halvex::agent_handlers {

using handlers::Route;

std::vector<handlers::PendingRow> routes() {
  return {
      {Route::Agent,
       {"agent.create", "agent.list", "agent.get", "agent.remove", "agent.meld", "agent.split",
        "agent.resolve", "agent.route", "agent.auto_meld"}},
  };
}

}  // namespace halvex::agent_handlers
