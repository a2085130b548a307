#include "handlers/lifecycle/state_details.hpp"

#include "base/utc_time.hpp"

#include <string>
#include <variant>

namespace halvex::lifecycle_handlers {

namespace json = boost::json;
using lifecycle_manager::LifecycleState;

namespace {

struct DetailsOf {
  json::object operator()(const LifecycleState::Germinating&) const { return {}; }
  json::object operator()(const LifecycleState::Incubating& state) const {
    return {{"started_at", base::to_rfc3339_offset(state.started_at)},
            {"timeout_ms", state.timeout_ms}};
  }
  json::object operator()(const LifecycleState::Active& state) const {
    return {{"last_health_check", base::to_rfc3339_offset(state.last_health_check)},
            {"since", base::to_rfc3339_offset(state.since)}};
  }
  json::object operator()(const LifecycleState::Degraded& state) const {
    return {{"reason", state.reason},
            {"resurrection_attempts", state.resurrection_attempts},
            {"since", base::to_rfc3339_offset(state.since)}};
  }
  json::object operator()(const LifecycleState::Apoptosis& state) const {
    return {{"reason", state.reason.text()},
            {"started_at", base::to_rfc3339_offset(state.started_at)}};
  }
  json::object operator()(const LifecycleState::Dead& state) const {
    return {{"reason", state.reason}, {"since", base::to_rfc3339_offset(state.since)}};
  }
};

}  // namespace

json::object lifecycle_state_details(const LifecycleState& state) {
  return std::visit(DetailsOf{}, state.value);
}

}  // namespace halvex::lifecycle_handlers
