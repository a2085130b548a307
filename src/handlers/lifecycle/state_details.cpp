#include "handlers/lifecycle/state_details.hpp"

#include "base/utc_time.hpp"

#include <string>
#include <variant>

namespace halvex::lifecycle_handlers {

namespace json = boost::json;
using lifecycle_manager::LifecycleState;

namespace {

// Clients of these replies read the offset spelled out, never "Z".
std::string timestamp_text(base::UtcTime time) {
  std::string text = base::to_rfc3339(time);
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  text += "+00:00";
  return text;
}

struct DetailsOf {
  json::object operator()(const LifecycleState::Germinating&) const { return {}; }
  json::object operator()(const LifecycleState::Incubating& state) const {
    return {{"started_at", timestamp_text(state.started_at)}, {"timeout_ms", state.timeout_ms}};
  }
  json::object operator()(const LifecycleState::Active& state) const {
    return {{"last_health_check", timestamp_text(state.last_health_check)},
            {"since", timestamp_text(state.since)}};
  }
  json::object operator()(const LifecycleState::Degraded& state) const {
    return {{"reason", state.reason},
            {"resurrection_attempts", state.resurrection_attempts},
            {"since", timestamp_text(state.since)}};
  }
  json::object operator()(const LifecycleState::Apoptosis& state) const {
    return {{"reason", state.reason.text()}, {"started_at", timestamp_text(state.started_at)}};
  }
  json::object operator()(const LifecycleState::Dead& state) const {
    return {{"reason", state.reason}, {"since", timestamp_text(state.since)}};
  }
};

}  // namespace

json::object lifecycle_state_details(const LifecycleState& state) {
  return std::visit(DetailsOf{}, state.value);
}

}  // namespace halvex::lifecycle_handlers
